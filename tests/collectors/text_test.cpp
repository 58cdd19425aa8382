/*
 * Tests the text helpers used to parse kernel files: Fields splits a line at whitespace runs,
 * TrimSpace strips both ends, ParseFloat reports a NumError and writes the value only on success,
 * FloatError formats that error, and IsDecimalInt checks for a signed decimal integer.
 */
#include "collectors/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hb::collectors {
namespace {

// Calls Next until it returns false, copying each field out before the next call.
std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> out;
  Fields f(line);
  for (std::string_view field; f.Next(field);) out.emplace_back(field);
  return out;
}

TEST(Text, FieldsSplitAtAnyRunOfWhiteSpace) {
  EXPECT_EQ(split("cpu  1 2\t3\n"), (std::vector<std::string>{"cpu", "1", "2", "3"}));
  EXPECT_EQ(split("  x  "), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(split("").empty());
  EXPECT_TRUE(split(" \t\r\n").empty());
}

TEST(Text, TrimSpace) {
  EXPECT_EQ(TrimSpace("\t 2499.998\n"), "2499.998");
  EXPECT_EQ(TrimSpace(" \n"), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

TEST(Text, ParseFloat) {
  struct Case {
    const char* in;
    NumError err;
    double want;
  };
  // Signs, a leading dot and exponents are accepted. Leading spaces, lone signs, "inf" and "NaN"
  // are syntax errors, and overflow is a range error while underflow parses as zero.
  const Case cases[] = {
      {"12", NumError::None, 12},
      {"0", NumError::None, 0},
      {"12345678901234567890", NumError::None, 12345678901234567890.0},  // past the digit fast path
      {"-0.5", NumError::None, -0.5},
      {"+3", NumError::None, 3},
      {"0.50", NumError::None, 0.5},
      {"1e3", NumError::None, 1000},
      {".5", NumError::None, 0.5},
      {"1e-400", NumError::None, 0},  // underflow is an ordinary tiny number
      {"1e400", NumError::Range, 0},
      {"", NumError::Syntax, 0},
      {"+", NumError::Syntax, 0},
      {"+-1", NumError::Syntax, 0},
      {"-", NumError::Syntax, 0},
      {"abc", NumError::Syntax, 0},
      {"2x", NumError::Syntax, 0},
      {" 1", NumError::Syntax, 0},
      {"inf", NumError::Syntax, 0},
      {"NaN", NumError::Syntax, 0},
  };
  for (const auto& c : cases) {
    // Seeded with -1 so a value left unwritten would show; it is checked only when no error is
    // expected.
    double v = -1;
    EXPECT_EQ(ParseFloat(c.in, v), c.err) << c.in;
    if (c.err == NumError::None) {
      EXPECT_DOUBLE_EQ(v, c.want) << c.in;
    }
  }
}

TEST(Text, FloatErrorTexts) {
  // The error texts follow the strconv.ParseFloat wording, quoting the input as given.
  EXPECT_EQ(FloatError("fast", NumError::Syntax).Text(), R"(strconv.ParseFloat: parsing "fast": invalid syntax)");
  EXPECT_EQ(FloatError("1e400", NumError::Range).Text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

TEST(Text, IsDecimalInt) {
  for (const char* yes : {"0", "7", "127", "+7", "-1"}) EXPECT_TRUE(IsDecimalInt(yes)) << yes;
  // Twenty nines are rejected although every character is a digit: the value is beyond any 64-bit
  // integer.
  for (const char* no : {"", "x", "7a", "+", "+-1", " 7", "99999999999999999999"}) EXPECT_FALSE(IsDecimalInt(no)) << no;
}

}  // namespace
}  // namespace hb::collectors
