/*
 * Tests Gzip and Gunzip: a large text round-trips and starts with the gzip magic bytes,
 * concatenated members decode as one stream, and empty input gives an empty result. Broken,
 * truncated or foreign input, output past the size limit, and bytes after a member are errors.
 */
#include "common/gzip.hpp"

#include <gtest/gtest.h>

namespace hb::common {
namespace {

TEST(Gzip, RoundTripsAndReadsConcatenatedMembers) {
  std::string text(100000, 'a');
  // Every seventh character varies, so the text is compressible without being a single repeated
  // byte.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto [packed, err] = Gzip(text, 9);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  // The limit of 1 MiB is well above the 100000 bytes expected back.
  auto [plain, uerr] = Gunzip(packed, 1 << 20);
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(plain, text);

  auto [a, aerr] = Gzip("{\"a\":");
  auto [b, berr] = Gzip("1}");
  // Two separate members joined end to end decode to their joined texts, 7 bytes within the limit
  // of 100.
  auto [joined, jerr] = Gunzip(a + b, 100);
  EXPECT_FALSE(jerr) << jerr.Text();
  EXPECT_EQ(joined, "{\"a\":1}");

  // Compressing nothing still yields a member that decodes to an empty string.
  auto [empty, eerr] = Gzip("");
  auto [back, berr2] = Gunzip(empty, 10);
  EXPECT_FALSE(berr2);
  EXPECT_EQ(back, "");
}

TEST(Gzip, BrokenInputIsAnError) {
  auto [packed, err] = Gzip(std::string(5000, 'x'));
  struct Case {
    const char* name;
    std::string input;
    size_t limit;
    const char* error;
  } cases[] = {
      {"empty", "", 100, "gzip: unexpected EOF"},
      {"truncated", packed.substr(0, packed.size() / 2), 1 << 20, "gzip: unexpected EOF"},
      {"not gzip", "{\"plain\": true}", 1 << 20, "gzip: invalid data"},
      {"over the limit", packed, 4000, "gzip: decompressed data larger than 4000 bytes"},
      {"garbage after a member", packed + "zz", 1 << 20, "gzip: "},
  };
  // Each error text must begin with the expected prefix; "over the limit" fails because 5000 bytes
  // exceed 4000.
  for (const auto& c : cases) {
    auto [out, uerr] = Gunzip(c.input, c.limit);
    ASSERT_TRUE(uerr) << c.name;
    EXPECT_EQ(uerr.Text().rfind(c.error, 0), 0u) << c.name << ": " << uerr.Text();
  }
  // Level 12 is refused: the second element of the result is the error.
  EXPECT_TRUE(Gzip("x", 12).second);
}

}  // namespace
}  // namespace hb::common
