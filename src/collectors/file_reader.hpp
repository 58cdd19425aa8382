// Reading a kernel file whole into a buffer the collector keeps. A collector owns one FileReader and reuses it on every tick, so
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

}  // namespace hb::collectors
