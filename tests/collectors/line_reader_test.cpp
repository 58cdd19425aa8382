/*
 * Tests LineReader, which returns lines as string_views from either a string or a file descriptor.
 * readAll drains a reader into complete lines, plus the ending error and any partial text returned
 * with it. The same text goes through buffers as small as one byte. Further tests check that Reset
 * drops buffered data, that one reader can serve several inputs, and that a failed read ends input
 * with that read's error.
 */
#include "collectors/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hb::collectors {
namespace {

struct Read {
  std::vector<std::string> lines;  // complete lines, with their "\n"
  std::string rest;                // what came with the ending error
  // Text of the ending error, "EOF" when the input simply ran out.
  std::string err;
};

// Loops until ReadLine returns an error. Each line is copied into a string at once, so nothing
// relies on the view after the next call.
Read readAll(LineReader& r) {
  Read out;
  std::string_view line;
  for (;;) {
    hb::Error err = r.ReadLine(line);
    if (err) {
      out.rest = std::string(line);
      out.err = err.Text();
      return out;
    }
    out.lines.emplace_back(line);
  }
}

// Every buffer size, down to one byte, must give the same lines.
constexpr std::size_t kSizes[] = {1, 2, 3, 5, 8, 16, 4096};

TEST(LineReader, LinesIncludeTheirNewlineAndTheUnterminatedRestComesWithEOF) {
  const std::string text = "cpu  1 2 3\n\nintr 5 6 7 8 9 10 11 12 13 14 15 16 17\nctxt 9";
  for (std::size_t size : kSizes) {
    LineReader r(size);
    // With a one-byte buffer every line spans many refills, yet the lines must match those read
    // with 4096.
    r.Reset(text);
    const Read got = readAll(r);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"cpu  1 2 3\n", "\n", "intr 5 6 7 8 9 10 11 12 13 14 15 16 17\n"}))
        << "size " << size;
    EXPECT_EQ(got.rest, "ctxt 9") << "size " << size;
    EXPECT_EQ(got.err, "EOF");
    // Later calls keep returning the end, with nothing.
    std::string_view line = "x";
    // A set hb::Error tests true, so after the end ReadLine keeps reporting an error and clears
    // the view.
    EXPECT_TRUE(r.ReadLine(line));
    EXPECT_EQ(line, "");
  }
}

TEST(LineReader, EmptyInputAndInputEndingInNewline) {
  LineReader r(8);
  // An empty view gives EOF on the first call, with no lines and an empty rest.
  r.Reset(std::string_view());
  Read got = readAll(r);
  EXPECT_TRUE(got.lines.empty());
  EXPECT_EQ(got.rest, "");
  EXPECT_EQ(got.err, "EOF");

  r.Reset("a\nbb\n");
  got = readAll(r);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a\n", "bb\n"}));
  EXPECT_EQ(got.rest, "");
}

TEST(LineReader, ResetDropsWhatWasBuffered) {
  LineReader r(64);
  r.Reset("first\nsecond\n");
  std::string_view line;
  // No error here; "second\n" is still buffered when Reset discards it.
  ASSERT_FALSE(r.ReadLine(line));
  EXPECT_EQ(line, "first\n");
  r.Reset("third\n");
  const Read got = readAll(r);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"third\n"}));
}

std::string tempFile(const std::string& content) {
  // mkstemp replaces the trailing XXXXXX in place, so path holds the name of the file it created.
  std::string path = ::testing::TempDir() + "line_reader_XXXXXX";
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

TEST(LineReader, ReadsAFileDescriptorAndIsReusedForTheNextFile) {
  // A single 10000-byte line exceeds the 4096-byte buffer but must still come back whole, newline
  // included.
  std::string big(10000, 'x');  // longer than the buffer
  const std::string path = tempFile("one\n" + big + "\nthree\nrest");
  LineReader r(4096);
  // The second round reopens the file and Resets the same reader, checking that nothing from round
  // one remains.
  for (int round = 0; round < 2; ++round) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    r.Reset(fd);
    const Read got = readAll(r);
    ::close(fd);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"one\n", big + "\n", "three\n"}));
    EXPECT_EQ(got.rest, "rest");
    EXPECT_EQ(got.err, "EOF");
  }
  ::unlink(path.c_str());
}

TEST(LineReader, AReadErrorEndsTheInputWithThatError) {
  // Opening a directory read-only succeeds, but read() then fails with EISDIR, which the reader
  // reports as "read: Is a directory".
  const int fd = ::open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader r(16);
  r.Reset(fd);
  std::string_view line;
  const hb::Error err = r.ReadLine(line);
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "read: Is a directory");
  EXPECT_EQ(line, "");
}

}  // namespace
}  // namespace hb::collectors
