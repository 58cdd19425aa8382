/*
 * Reads newline-terminated lines from a file descriptor or from in-memory text through one fixed
 * buffer. ReadLine returns each line with its '\n'. The line views the buffer when it fits and the
 * spill string when it is longer than the buffer; either view is valid only until the next call.
 * fill pulls in more bytes and records end of input or a read error, after which ReadLine hands
 * out the unterminated rest with that error.
 */
#include "collectors/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hb::collectors {

const hb::Error& EndOfFile() {
  static const hb::Error eof("EOF");
  return eof;
}

// A zero size becomes one byte, so fill always has room to read into.
LineReader::LineReader(std::size_t size) : buf_(new char[size == 0 ? 1 : size]), cap_(size == 0 ? 1 : size) {}

void LineReader::Reset(int fd) {
  start_ = end_ = 0;
  spill_.clear();  // keeps its capacity
  fd_ = fd;
  text_ = {};
  err_ = {};
}

void LineReader::Reset(std::string_view text) {
  // An fd of -1 marks text mode, which fill checks.
  Reset(-1);
  text_ = text;
}

void LineReader::fill() {
  char* dst = buf_.get() + end_;
  const std::size_t room = cap_ - end_;
  if (fd_ < 0) {
    if (text_.empty()) {
      err_ = EndOfFile();
      return;
    }
    const std::size_t n = std::min(room, text_.size());
    std::memcpy(dst, text_.data(), n);
    text_.remove_prefix(n);
    end_ += n;
    return;
  }
  ssize_t n;
  do {
    n = ::read(fd_, dst, room);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    err_ = hb::Error::FromErrno("read", errno);
  } else if (n == 0) {
    err_ = EndOfFile();
  } else {
    end_ += static_cast<std::size_t>(n);
  }
}

hb::Error LineReader::ReadLine(std::string_view& line) {
  bool spilled = false;
  spill_.clear();
  for (;;) {
    char* const base = buf_.get();
    if (start_ < end_) {
      const void* nl = std::memchr(base + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
        const std::string_view piece(base + start_, stop - start_);
        start_ = stop;
        if (!spilled) {
          line = piece;
        } else {
          spill_.append(piece);
          line = spill_;
        }
        return {};
      }
    }
    if (err_) {
      // Hand out the unterminated rest once.
      const std::string_view rest(base + start_, end_ - start_);
      start_ = end_;
      if (!spilled) {
        line = rest;
      } else {
        spill_.append(rest);
        line = spill_;
      }
      return err_;
    }
    // No complete line buffered: make room, then read more.
    if (start_ > 0) {
      std::memmove(base, base + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // A full buffer with no newline moves its bytes into spill_. With a 4-byte buffer, "abcdef\n"
    // arrives as "abcd" spilled, then "ef\n" appended.
    if (end_ == cap_) {
      spill_.append(base, end_);
      spilled = true;
      end_ = 0;
    }
    fill();
  }
}

}  // namespace hb::collectors
