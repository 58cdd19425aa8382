/*
 * Loads option settings from one JSON configuration file. `ReadConfigFile` reads the whole file,
 * up to `kMaxConfigFileSize` bytes, and passes the text to `DecodeConfig`. `DecodeConfig` parses
 * it with a depth-limiting callback, requires a top-level object, and flattens each member to the
 * text an option is set from via `appendText`. Parser and range failures arrive as exceptions and
 * are turned into `hb::Error` with no partial settings. A file that cannot be opened is an error
 * only when `mustOpen` is set.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/strconv.hpp"

namespace hb::config {
namespace {

using json = nlohmann::json;

// Thrown from inside the parser callback to abort parsing; `DecodeConfig` catches it and returns
// its message as the error.
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("json: nesting deeper than " + std::to_string(kMaxConfigFileDepth) + " levels") {}
};

struct BadNumber : std::runtime_error {
  BadNumber() : std::runtime_error("json: number out of the range of a 64-bit float") {}
};

// A value that is not finite as a double is rejected instead of being given a text form.
std::string numberText(double v) {
  if (!std::isfinite(v)) throw BadNumber();
  return FormatFloat(v);
}

// The text an option is set from: strings as they are, numbers as the
// shortest text of their double value ("12", "0.1", "1e+06"), null as
// "<nil>", arrays as "[a b]".
void appendText(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Integers go through double, so precision is lost above 2^53: 9007199254740993 gets the text
    // of 9007199254740992.
    case json::value_t::number_integer: out += numberText(static_cast<double>(v.get<std::int64_t>())); break;
    case json::value_t::number_unsigned: out += numberText(static_cast<double>(v.get<std::uint64_t>())); break;
    case json::value_t::number_float: out += numberText(v.get<double>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& e : v) {
        if (!first) out += ' ';
        first = false;
        appendText(e, out);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // No option takes an object; it still gets a stable text, members in
      // key order.
      out += "map[";
      bool first = true;
      // Nested values are flattened recursively with the same rules, separated by spaces.
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendText(e, out);
      }
      out += ']';
      break;
    }
    default: out += "<nil>"; break;
  }
}

}  // namespace

std::pair<std::map<std::string, std::string>, hb::Error> DecodeConfig(const std::string& text) {
  std::map<std::string, std::string> settings;
  try {
    // Rejects an object or array that opens at depth `kMaxConfigFileDepth` or deeper before its
    // contents are built.
    const json::parser_callback_t limitDepth = [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= kMaxConfigFileDepth) {
        throw TooDeep();
      }
      return true;
    };
    const json doc = json::parse(text, limitDepth);
    // A document such as "[1]" fails with "json: cannot read array as an object of option
    // settings".
    if (!doc.is_object()) {
      return {settings, hb::Error(std::string("json: cannot read ") + doc.type_name() +
                                  " as an object of option settings")};
    }
    for (const auto& [name, v] : doc.items()) {
      std::string value;
      appendText(v, value);
      settings.emplace(name, std::move(value));
    }
  } catch (const std::exception& e) {
    settings.clear();
    return {settings, hb::Error(e.what())};
  }
  return {settings, {}};
}

std::pair<std::optional<std::map<std::string, std::string>>, hb::Error> ReadConfigFile(const std::string& path,
                                                                                      bool mustOpen) {
  // `O_CLOEXEC` keeps the descriptor from leaking into any child process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (!mustOpen) return {std::nullopt, {}};
    return {std::nullopt, hb::Error::FromErrno("open " + path, err)};
  }
  std::string text;
  bool readFailed = false;
  char buf[64 * 1024];
  // Reading continues while the text is at most the limit. A file of exactly `kMaxConfigFileSize`
  // bytes ends at a zero read and is accepted; one byte more pushes the size past the limit and is
  // rejected below.
  while (text.size() <= kMaxConfigFileSize) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      readFailed = true;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (readFailed) return {std::nullopt, {}};
  if (text.size() > kMaxConfigFileSize) {
    return {std::nullopt, hb::Error("read " + path + ": file larger than " + std::to_string(kMaxConfigFileSize) +
                                    " bytes")};
  }
  auto [settings, err] = DecodeConfig(text);
  // The path is prefixed so a decode failure names the file it came from.
  if (err) return {std::nullopt, hb::Error(path + ": " + err.Text())};
  return {std::move(settings), {}};
}

}  // namespace hb::config
