/*
 * Checks the text conversions behind option values: parsers for booleans, signed and unsigned
 * integers, floats and durations, and formatters for floats and durations. Each parser returns an
 * error that tests false on success, and on failure its Text is "parse error" or "value out of
 * range". Most tables preset the output to a sentinel, so a failed call can be shown to leave it
 * untouched. The formatters produce the text forms that CurrentConfig and usage output show.
 */
#include "config/strconv.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace hb::config {
namespace {

using namespace std::chrono_literals;

// Only these six spellings per value are accepted. Mixed case such as "tRUE", surrounding spaces
// and empty text all fail.
TEST(ParseBool, AcceptsExactlyTheListedSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool v = false;
    EXPECT_FALSE(ParseBool(t, v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_FALSE(ParseBool(f, v)) << f;
    EXPECT_FALSE(v) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "TRue", "on", " true", "2"}) {
    bool v = true;
    EXPECT_EQ(ParseBool(bad, v).Text(), "parse error") << bad;
    EXPECT_TRUE(v) << "a failed parse must leave the value: " << bad;
  }
}

// bits is the width the result must fit; want is compared only when err is empty.
struct IntCase {
  std::string text;
  int bits;
  std::int64_t want;
  std::string err;
};

// Prefixes 0x/0X, 0b and 0o set the base, and a bare leading 0 means octal, so "017" is 15 while
// "08" fails. Underscores are allowed only with a prefix and only singly between digits or right
// after the prefix. Overflow is a range error even past 64 bits. 0x80000000 is 2147483648, one
// above the 32-bit maximum.
TEST(ParseInt, BasePrefixesUnderscoresAndRange) {
  const std::vector<IntCase> cases = {
      {"0", 64, 0, ""},
      {"-42", 64, -42, ""},
      {"+42", 64, 42, ""},
      {"0x1F", 64, 31, ""},
      {"0X1f", 64, 31, ""},
      {"0b101", 64, 5, ""},
      {"0o17", 64, 15, ""},
      {"017", 64, 15, ""},
      {"-0x10", 64, -16, ""},
      {"0x_1F", 64, 31, ""},
      {"0b1_0_1", 64, 5, ""},
      {"0_17", 64, 15, ""},
      {"1_000", 64, 0, "parse error"},  // "_" needs a base prefix
      {"0x1__F", 64, 0, "parse error"},
      {"0x1F_", 64, 0, "parse error"},
      {"08", 64, 0, "parse error"},
      {"0x", 64, 0, "parse error"},
      {"0b2", 64, 0, "parse error"},
      {"", 64, 0, "parse error"},
      {"-", 64, 0, "parse error"},
      {"--1", 64, 0, "parse error"},
      {"12a", 64, 0, "parse error"},
      {" 1", 64, 0, "parse error"},
      {"1.0", 64, 0, "parse error"},
      {"9223372036854775807", 64, 9223372036854775807, ""},
      {"-9223372036854775808", 64, std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", 64, 0, "value out of range"},
      {"-9223372036854775809", 64, 0, "value out of range"},
      {"99999999999999999999999", 64, 0, "value out of range"},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"2147483648", 32, 0, "value out of range"},
      {"-2147483649", 32, 0, "value out of range"},
      {"0x80000000", 32, 0, "value out of range"},
  };
  for (const IntCase& c : cases) {
    // The sentinel 7 shows that failures do not write v.
    std::int64_t v = 7;
    const hb::Error err = ParseInt(c.text, c.bits, v);
    EXPECT_EQ(err.Text(), c.err) << c.text << " (" << c.bits << " bits)";
    EXPECT_EQ(v, c.err.empty() ? c.want : 7) << c.text;
  }
}

// Any sign is a parse error, even "+", not a range error; here only successful values are
// compared.
TEST(ParseUint, RejectsSignsAndChecksWidth) {
  struct Case {
    std::string text;
    int bits;
    std::uint64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", 64, std::numeric_limits<std::uint64_t>::max(), ""},
      {"18446744073709551616", 64, 0, "value out of range"},
      {"0xFFFFFFFFFFFFFFFF", 64, std::numeric_limits<std::uint64_t>::max(), ""},
      {"4294967295", 32, 4294967295u, ""},
      {"4294967296", 32, 0, "value out of range"},
      {"-1", 64, 0, "parse error"},
      {"+1", 64, 0, "parse error"},
  };
  for (const Case& c : cases) {
    std::uint64_t v = 0;
    EXPECT_EQ(ParseUint(c.text, c.bits, v).Text(), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

// A dot may lead or trail, hexadecimal needs a "p" exponent, and infinity spellings take any case
// and sign. Underflow quietly becomes zero, but overflow is a range error. NaN is accepted only
// without a sign.
TEST(ParseFloat, SyntaxSpecialValuesAndRange) {
  struct Case {
    std::string text;
    double want;
    std::string err;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"1.5", 1.5, ""},
      {"-2", -2, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e3", 1000, ""},
      {"1E-3", 0.001, ""},
      {"+1.5e+2", 150, ""},
      {"0x1p-2", 0.25, ""},
      {"inf", inf, ""},
      {"-Infinity", -inf, ""},
      {"+INF", inf, ""},
      {"1e-400", 0, ""},  // underflow reads as zero
      {"1e400", 0, "value out of range"},
      {"-1e400", 0, "value out of range"},
      {"", 0, "parse error"},
      {".", 0, "parse error"},
      {"1e", 0, "parse error"},
      {"e5", 0, "parse error"},
      {"1.5x", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"0x1.8", 0, "parse error"},  // hexadecimal needs its exponent
      {"infin", 0, "parse error"},
      {"+nan", 0, "parse error"},
      {"1,5", 0, "parse error"},
  };
  // The sentinel 42 marks failures. NaN is checked with isnan afterwards because NaN never
  // compares equal.
  for (const Case& c : cases) {
    double v = 42;
    EXPECT_EQ(ParseFloat(c.text, v).Text(), c.err) << c.text;
    EXPECT_EQ(v, c.err.empty() ? c.want : 42) << c.text;
  }
  double v = 0;
  EXPECT_FALSE(ParseFloat("NaN", v));
  EXPECT_TRUE(std::isnan(v));
  EXPECT_FALSE(ParseFloat("nan", v));
}

// Shortest digits that read back to the same value. 999999 stays decimal but 1000000 becomes
// "1e+06", and 0.0001 stays decimal while 0.000015 becomes "1.5e-05". Exponents have at least two
// digits, and infinities carry a sign.
TEST(FormatFloat, ShortestTextWithExponentOutsideTheDecimalRange) {
  const std::vector<std::pair<double, std::string>> cases = {
      {12, "12"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.000015, "1.5e-05"},
      {-2.5, "-2.5"},
      {0, "0"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloat(v), want);
}

// A duration is an optional sign followed by number-and-unit pairs; the sign applies to the whole,
// so "1h-5m" fails. Units are ns, us (also spelled with the micro or mu sign), ms, s, m and h.
// Only zero may omit its unit. Digits beyond the nanosecond are truncated: 0.1234567891ms gives
// 123456ns. Results must fit int64 nanoseconds, about 2562047 hours, so "3000000h" fails. Overflow
// here reports "parse error", not a range error.
TEST(ParseDuration, Syntax) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> ok = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"1h30m", 90min},
      {"-1.5h", -90min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {"10us", 10us},
      {"10\u00b5s", 10us},
      {"10\u03bcs", 10us},
      {"7ns", 7ns},
      {"1.000000001s", 1000000001ns},
      {"0.1234567891ms", 123456ns},  // digits beyond the nanosecond are dropped
      {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const Case& c : ok) {
    // Preset to -1 so a success that writes nothing would show.
    std::chrono::nanoseconds v{-1};
    EXPECT_FALSE(ParseDuration(c.text, v)) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
  for (const char* bad : {"", "-", "1", "10", "s", "1x", "1.5", ".s", "1h-5m", "1 s", "1sm", "3000000h",
                          "9223372036854775808ns", "99999999999999999999ns", "1e3s"}) {
    std::chrono::nanoseconds v{5};
    EXPECT_EQ(ParseDuration(bad, v).Text(), "parse error") << bad;
    EXPECT_EQ(v, 5ns) << bad;
  }
}

// Hours and minutes are followed by every smaller unit ("1h0m0s"). Durations under a second use
// ms, and zero prints as "0s".
TEST(FormatDuration, TextForms) {
  EXPECT_EQ(FormatDuration(1h), "1h0m0s");
  EXPECT_EQ(FormatDuration(5min), "5m0s");
  EXPECT_EQ(FormatDuration(30s), "30s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(100ms), "100ms");
  EXPECT_EQ(FormatDuration(0ns), "0s");
}

}  // namespace
}  // namespace hb::config
