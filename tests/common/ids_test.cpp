#include "common/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/md5.hpp"

namespace hb::common {
namespace {

TEST(Md5, KnownDigests) {
  const std::array<uint8_t, 16> abc = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                       0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(Md5("abc"), abc);
  // Embedded NUL bytes are part of the input, not a terminator.
  EXPECT_NE(Md5(std::string_view("a\0b", 3)), Md5("a"));
}

TEST(IDFromString, FirstEightDigestBytesBigEndian) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ULL);
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ULL);
}

bool isLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(Rand, HexOfRequestedSize) {
  const std::string id = Rand();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(isLowerHex(id)) << id;
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_EQ(Rand(0), "");
  // 128 random bits: a repeat means the source is not being read.
  EXPECT_NE(Rand(), Rand());
}

}  // namespace
}  // namespace hb::common
