/*
 * Tests base64 in the standard alphabet with "=" padding: known pairs encode and decode both ways,
 * every byte value round-trips, line breaks inside the text are skipped, and malformed input
 * yields an error whose text starts with a fixed prefix.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace hb::common {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {"alice:s3cret", "YWxpY2U6czNjcmV0"}, {"a:", "YTo="}, {"ab:", "YWI6"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    auto [back, err] = Base64Decode(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(back, plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // All 256 byte values survive encoding and decoding.
  EXPECT_EQ(Base64Decode(Base64Encode(all)).first, all);
  // CR and LF between groups are ignored when decoding.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").first, "foobar");

  // Short padding, a single character, data after padding, a character outside the alphabet, and
  // padding at the start are each rejected.
  for (const char* bad : {"Zg=", "Z", "Zg==Zg==", "Zm9v!A==", "=Zm9"}) {
    auto [out, err] = Base64Decode(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(err.Text().rfind("illegal base64 data at input byte ", 0), 0u) << err.Text();
  }
}

}  // namespace
}  // namespace hb::common
