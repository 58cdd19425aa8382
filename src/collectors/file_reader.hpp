// Reading a kernel file whole into a buffer the collector keeps, and walking
// its lines. A collector owns one FileReader and reuses it on every tick, so
// reading costs no allocation once the buffer has grown to the file's size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hb::collectors {

class FileReader {
 public:
  explicit FileReader(std::size_t initialSize = 4096) { buf_.resize(initialSize); }

  // Opens path, reads it to the end and closes it. On success `content` views
  // the bytes until the next Read. The error says "open <path>: ..." or
  // "read <path>: ...".
  hb::Error Read(const std::string& path, std::string_view& content);

 private:
  std::string buf_;
};

// The newline-terminated lines of a text, without their newline. An
// unterminated last line (a file cut short while it was read) is not one of
// them: a half-written line must not pass for a whole one.
class Lines {
 public:
  constexpr explicit Lines(std::string_view text) : rest_(text) {}

  constexpr bool Next(std::string_view& line) {
    const std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) return false;
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// The text up to its first newline, or all of it when it has none.
constexpr std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace hb::collectors
