// A reusable buffered line reader for the kernel's text files.
//
// Each collector owns one, allocated once, and points it at the file it has
// just opened on every tick, so reading a file costs no allocation in the
// steady state. Lines longer than the buffer are gathered in a side string
// whose capacity is kept across ticks (the "intr" line of /proc/stat can be
// tens of kilobytes on hosts with many interrupts).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hb::collectors {

// The error that ends every input; its text is "EOF".
const hb::Error& EndOfFile();

class LineReader {
 public:
  // size: bytes of the buffer (at least 1).
  explicit LineReader(std::size_t size);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // Reads from the open descriptor fd from its current position on; the
  // descriptor stays the caller's. Anything buffered before is dropped.
  void Reset(int fd);
  // Reads from text in memory, taken in buffer-sized chunks as from a file.
  // The text must outlive the reading. For tests and benchmarks.
  void Reset(std::string_view text);

  // The next line, up to and including "\n". At the end of the input, or on a
  // read error, returns that error (EndOfFile() at the end) and sets line to
  // whatever followed the last "\n" (often empty); every later call returns
  // the same error with an empty line. The view stays valid until the next
  // call or Reset.
  hb::Error ReadLine(std::string_view& line);

  std::size_t Size() const { return cap_; }

 private:
  // Reads more input behind end_; sets err_ at the end or on failure.
  void fill();

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
  std::string spill_;      // a line longer than the buffer, gathered
  int fd_ = -1;
  std::string_view text_;  // memory input when fd_ < 0
  hb::Error err_;          // sticky once set
};

}  // namespace hb::collectors
