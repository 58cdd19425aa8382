#include "common/paths.hpp"

namespace hb::common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, dotdot) may not be removed by "..": the root, or leading ".." of a
  // relative path that cannot be resolved lexically.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement) {
  if (part.empty()) return std::string(path);
  const size_t at = path.find(part);
  if (at == std::string_view::npos) return std::string(path);

  std::string joined;
  for (std::string_view piece :
       {path.substr(0, at), replacement, path.substr(at + part.size())}) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += piece;
  }
  // All pieces empty: the path was the placeholder and it was replaced by
  // nothing; keep that nothing rather than turning it into ".".
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view part,
                                              std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

}  // namespace hb::common
