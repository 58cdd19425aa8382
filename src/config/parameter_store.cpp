/*
 * Reads option settings from the parameter store. It first splits the comma-separated prefix list
 * into paths that each end in "/", then pages through every path's parameters with the client.
 * Each name under its path becomes an option. An option already taken by an earlier prefix or an
 * earlier page is skipped, so the first value wins; for example "/a,/b" reads "/a/" before "/b/".
 */
#include "config/parameter_store.hpp"

namespace hb::config {

std::pair<std::map<std::string, std::string>, hb::Error> ReadParameterStore(ParameterStoreClient& client,
                                                                            const std::string& prefixes) {
  std::map<std::string, std::string> settings;
  // With no prefixes nothing is asked of the client and an empty map is returned without error.
  if (prefixes.empty()) return {settings, {}};

  std::vector<std::string> paths;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = prefixes.find(',', start);
    // comma - start is the element's length; the last element runs to the end, so "a," yields "a/"
    // and then "/".
    std::string path = prefixes.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // An empty element becomes "/", the top level of the store.
    if (path.empty() || path.back() != '/') path += '/';
    paths.push_back(std::move(path));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  for (const std::string& path : paths) {
    std::optional<std::string> token;
    while (true) {
      auto [page, err] = client.GetParametersByPath(path, token);
      if (err) return {settings, err};
      // A page with no content and no error cannot be paged further, so it ends the read as an
      // error.
      if (!page) return {settings, hb::Error("unexpected EOF")};
      for (const std::optional<Parameter>& param : page->Parameters) {
        if (!param) continue;
        const std::string name = param->Name.value_or("");
        // A name no longer than the path (for example the path itself) would leave an empty option
        // name.
        if (name.size() <= path.size()) continue;
        // A name outside the path is kept whole as the option name.
        std::string option = name.starts_with(path) ? name.substr(path.size()) : name;
        if (settings.contains(option)) continue;
        settings.emplace(std::move(option), param->Value.value_or(""));
      }
      // A service that hands back the token it was sent would keep the reader
      // asking for the same page forever.
      if (!page->NextToken || page->NextToken->empty() || page->NextToken == token) break;
      token = page->NextToken;
    }
  }
  return {settings, {}};
}

}  // namespace hb::config
