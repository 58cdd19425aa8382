/*
 * Tests the hb::text helpers: UTF-8 decoding and encoding that replace bad input, Go-style
 * quoting, iterators that split text, float parsing in two syntaxes, and shortest-digit float
 * formatting in four layouts. Most tests are table-driven: a case array is looped, each result is
 * compared, and the input is streamed into the failure message. The local helpers fields, pieces
 * and lines drain a Next-driven iterator into strings so that whole vectors can be compared. Float
 * formatting is also checked by reading random finite bit patterns back through std::from_chars.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace hb::text {
namespace {

// ---- UTF-8 ---------------------------------------------------------------

TEST(DecodeRune, ValidSequencesAndGoReplacementForInvalidOnes) {
  // An invalid sequence expects kRuneError with width 1, so a caller stepping by width always
  // moves one byte past bad input. Only the empty input expects width 0.
  const struct {
    std::string in;
    char32_t r;
    int width;
  } cases[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc3\xa9x", 0xE9, 2},             // é
      {"\xe2\x82\xac", 0x20AC, 3},        // €
      {"\xef\xbf\xbd", 0xFFFD, 3},        // a real U+FFFD
      {"\xf0\x9f\x98\x80", 0x1F600, 4},   // 😀
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},  // the last rune
      {"", kRuneError, 0},
      {"\x80", kRuneError, 1},           // lone continuation byte
      {"\xc0\xaf", kRuneError, 1},       // overlong "/"
      {"\xe0\x80\xaf", kRuneError, 1},   // overlong, three bytes
      {"\xed\xa0\x80", kRuneError, 1},   // surrogate half
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xe2\x82", kRuneError, 1},       // truncated
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const Rune d = DecodeRune(c.in);
    // Streaming c.in puts the raw input bytes into the failure message.
    EXPECT_EQ(d.r, c.r) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
  // A decoded replacement character (width 3) and a bad byte (width 1) give the same kind of rune,
  // and IsInvalidRune must tell them apart.
  EXPECT_FALSE(IsInvalidRune(DecodeRune("\xef\xbf\xbd")));
  EXPECT_TRUE(IsInvalidRune(DecodeRune("\xff")));
}

TEST(AppendRune, EncodesAndReplacesWhatIsNoRune) {
  // Values that cannot be encoded, a surrogate or anything past 0x10FFFF, come out as the three
  // replacement bytes.
  const std::pair<char32_t, std::string> cases[] = {
      {'A', "A"},
      {0xE9, "\xc3\xa9"},
      {0x20AC, "\xe2\x82\xac"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"},     // surrogate
      {0x110000, "\xef\xbf\xbd"},   // past the last rune
  };
  for (const auto& [r, want] : cases) {
    std::string out;
    AppendRune(out, r);
    EXPECT_EQ(out, want) << static_cast<std::uint32_t>(r);
  }
  // Three ASCII letters, one two-byte rune, a space and one four-byte rune make 6 runes from 10
  // bytes.
  EXPECT_EQ(RuneCount("caf\xc3\xa9 \xf0\x9f\x98\x80"), 6);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2);  // each invalid byte counts once
  EXPECT_EQ(RuneCount(""), 0);
}

// ---- Quoting --------------------------------------------------------------

TEST(Quote, GoStyleEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // valid UTF-8 kept
      {"\xff\xc3", R"("\xff\xc3")"},           // invalid and truncated bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space does not print
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},  // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},         // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}, // non-character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"'", R"("'")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Quote, ToASCIIRunesAndBackquotes) {
  std::string out;
  AppendQuoteToASCII(out, "caf\xc3\xa9 \xf0\x9f\x98\x80\n");
  EXPECT_EQ(out, R"("caf\u00e9 \U0001f600\n")");

  // Rune quoting escapes the single quote but leaves the double quote bare, the reverse of Quote.
  const std::pair<char32_t, std::string> runes[] = {
      {'a', "'a'"}, {'\'', R"('\'')"}, {'"', R"('"')"}, {'\n', R"('\n')"}, {0xE9, "'\xc3\xa9'"},
      {0xD800, "'\xef\xbf\xbd'"},  // a surrogate quotes as U+FFFD
  };
  for (const auto& [r, want] : runes) {
    std::string q;
    AppendQuoteRune(q, r);
    EXPECT_EQ(q, want);
  }
  std::string q;
  AppendQuoteRuneToASCII(q, 0xE9);
  EXPECT_EQ(q, R"('\u00e9')");

  // CanBackquote accepts a tab and valid UTF-8. It refuses a backquote, other control bytes
  // including DEL, invalid bytes and the byte order mark.
  for (const char* yes : {"", "plain", "tab\there", "caf\xc3\xa9"}) EXPECT_TRUE(CanBackquote(yes)) << yes;
  for (const char* no : {"back`quote", "line\nfeed", "\x7f", "\xff", "\xef\xbb\xbf"}) {
    EXPECT_FALSE(CanBackquote(no)) << no;
  }
}

// ---- Trimming and splitting ----------------------------------------------

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  Fields f(line);
  // Next fills field and returns false once the input is used up. Each view is copied into a
  // std::string because the view points into line.
  for (std::string_view field; f.Next(field);) out.emplace_back(field);
  return out;
}

// Like fields, this drains a Pieces iterator for one separator byte.
std::vector<std::string> pieces(std::string_view s, char sep) {
  std::vector<std::string> out;
  Pieces p(s, sep);
  for (std::string_view piece; p.Next(piece);) out.emplace_back(piece);
  return out;
}

TEST(Text, FieldsSplitAtAnyRunOfWhiteSpace) {
  // Any run of space, tab, newline, vertical tab, form feed or carriage return separates fields,
  // and leading or trailing runs yield no empty field.
  EXPECT_EQ(fields("cpu  1 2\t3\n"), (std::vector<std::string>{"cpu", "1", "2", "3"}));
  EXPECT_EQ(fields("  x  "), (std::vector<std::string>{"x"}));
  EXPECT_EQ(fields("a\vb\fc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(fields("").empty());
  EXPECT_TRUE(fields(" \t\r\n").empty());
}

TEST(Text, PiecesKeepEmptyOnesAsStringsSplitDoes) {
  EXPECT_EQ(pieces("a,b", ','), (std::vector<std::string>{"a", "b"}));
  // n separators always give n+1 pieces, empty ones included, so "a,,b," yields four pieces and
  // the empty input yields one empty piece.
  EXPECT_EQ(pieces("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(pieces(",", ','), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(pieces("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(pieces("1 2  3", ' '), (std::vector<std::string>{"1", "2", "", "3"}));
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  Lines l(text);
  for (std::string_view line; l.Next(line);) out.emplace_back(line);
  return out;
}

TEST(Text, LinesAreOnlyTheNewlineTerminatedOnes) {
  // Only text ended by a newline counts as a line, so an unterminated tail is dropped. FirstLine,
  // by contrast, returns the whole text when there is no newline.
  EXPECT_EQ(lines("a b\n\nc\n"), (std::vector<std::string>{"a b", "", "c"}));
  EXPECT_EQ(lines("whole\ncut sh"), (std::vector<std::string>{"whole"}));  // a file cut short
  EXPECT_TRUE(lines("").empty());
  EXPECT_TRUE(lines("no newline").empty());
  EXPECT_EQ(FirstLine("0.5 0.4\nrest\n"), "0.5 0.4");
  EXPECT_EQ(FirstLine("0.5 0.4"), "0.5 0.4");
}

TEST(Text, TrimSpace) {
  EXPECT_EQ(TrimSpace("\t 2499.998\n"), "2499.998");
  EXPECT_EQ(TrimSpace(" \n"), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  // Vertical tab, form feed and carriage return count as space too.
  EXPECT_EQ(TrimSpace("\v\f\rx\r\f\v"), "x");
}

TEST(Text, TrimCutset) {
  EXPECT_EQ(Trim(" \t gzip ;q=0 \t", " \t"), "gzip ;q=0");
  // Only bytes in the cutset are removed from either end, and an empty cutset removes nothing.
  EXPECT_EQ(Trim("\nx\n", " \t"), "\nx\n");  // only the bytes asked for
  EXPECT_EQ(Trim(" \t ", " \t"), "");
  EXPECT_EQ(Trim("xx", ""), "xx");
}

// ---- Numbers --------------------------------------------------------------

TEST(Text, ParseFloat) {
  struct Case {
    const char* in;
    NumError err;
    double want;
  };
  // With the default syntax, leading space, "inf" and "NaN" are syntax errors. Underflow gives 0
  // with no error, while overflow gives Range.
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
    // Starting v at -1 makes sure a successful parse really writes the value.
    double v = -1;
    EXPECT_EQ(ParseFloat(c.in, v), c.err) << c.in;
    if (c.err == NumError::None) {
      EXPECT_DOUBLE_EQ(v, c.want) << c.in;
    }
  }
}

TEST(Text, ParseFloatDecimalAndGoSyntax) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* in;
    NumError decimal;  // FloatSyntax::Decimal
    NumError go;       // FloatSyntax::Go
    double want;       // when go is None
  } cases[] = {
      {"5.", NumError::None, NumError::None, 5},
      {"1E-3", NumError::None, NumError::None, 0.001},
      {"+1.5e+2", NumError::None, NumError::None, 150},
      {"000123.4500e1", NumError::None, NumError::None, 1234.5},
      {"0x1p-2", NumError::Syntax, NumError::None, 0.25},
      {"-0X1.8P1", NumError::Syntax, NumError::None, -3},
      {"0x1.8", NumError::Syntax, NumError::Syntax, 0},  // hexadecimal needs its exponent
      {"0x", NumError::Syntax, NumError::Syntax, 0},
      {"0x1p99999", NumError::Syntax, NumError::Range, 0},
      {"0x1p-99999", NumError::Syntax, NumError::None, 0},
      {"inf", NumError::Syntax, NumError::None, inf},
      {"-Infinity", NumError::Syntax, NumError::None, -inf},
      {"+INF", NumError::Syntax, NumError::None, inf},
      {"infin", NumError::Syntax, NumError::Syntax, 0},
      {"+nan", NumError::Syntax, NumError::Syntax, 0},
      {"nan(1)", NumError::Syntax, NumError::Syntax, 0},
      {"-1e400", NumError::Range, NumError::Range, 0},
      {"1797693134862315900000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000",
       NumError::Range, NumError::Range, 0},  // past the largest double by its digits alone
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000001",
       NumError::None, NumError::None, 0},  // 1e-326
      {"1e99999999999999999999", NumError::Range, NumError::Range, 0},
      {"1e-99999999999999999999", NumError::None, NumError::None, 0},
      {"0e99999999999999999999", NumError::None, NumError::None, 0},
      {"1e", NumError::Syntax, NumError::Syntax, 0},
      {"e5", NumError::Syntax, NumError::Syntax, 0},
      {".", NumError::Syntax, NumError::Syntax, 0},
      {"1,5", NumError::Syntax, NumError::Syntax, 0},
      {"1_000", NumError::Syntax, NumError::Syntax, 0},
      {"--1", NumError::Syntax, NumError::Syntax, 0},
  };
  for (const auto& c : cases) {
    // 42 is a sentinel: a refused text must leave v untouched.
    double v = 42;
    EXPECT_EQ(ParseFloat(c.in, v, FloatSyntax::Decimal), c.decimal) << c.in;
    if (c.decimal != NumError::None) {
      EXPECT_EQ(v, 42) << c.in << ": a refused text leaves the value";
    }
    v = 42;
    EXPECT_EQ(ParseFloat(c.in, v, FloatSyntax::Go), c.go) << c.in;
    // In Go syntax a Range error also leaves v at 42, just as a syntax error does.
    EXPECT_EQ(v, c.go == NumError::None ? c.want : 42) << c.in;
  }
  double v = 0;
  // NaN is read only in Go syntax; the default syntax refused it above.
  EXPECT_EQ(ParseFloat("NaN", v, FloatSyntax::Go), NumError::None);
  EXPECT_TRUE(std::isnan(v));
  // The default syntax keeps the sign when a negative value underflows to zero.
  EXPECT_EQ(ParseFloat("-1e-400", v), NumError::None);
  EXPECT_TRUE(v == 0 && std::signbit(v)) << "an underflow keeps its sign";
}

TEST(Text, FloatErrorTexts) {
  // The message follows Go's strconv layout, and the input is quoted with the same escapes as
  // Quote, as the tab and invalid byte on the next call show.
  EXPECT_EQ(FloatError("fast", NumError::Syntax).Text(), R"(strconv.ParseFloat: parsing "fast": invalid syntax)");
  EXPECT_EQ(FloatError("1e400", NumError::Range).Text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_EQ(FloatError("a\tb\xff", NumError::Syntax).Text(),
            R"(strconv.ParseFloat: parsing "a\tb\xff": invalid syntax)");
}

TEST(Text, IsDecimalInt) {
  for (const char* yes : {"0", "7", "127", "+7", "-1"}) EXPECT_TRUE(IsDecimalInt(yes)) << yes;
  // A sign with no digits, an inner sign or a leading space is refused, and so is a 20-digit value
  // too large for the check.
  for (const char* no : {"", "x", "7a", "+", "+-1", " 7", "99999999999999999999"}) EXPECT_FALSE(IsDecimalInt(no)) << no;
}

// ---- The shortest text of a float ------------------------------------------

// One value in each layout. Message and Fixed are the texts log lines and
// the aggregator have always carried; Json is what the service's (Go)
// encoder writes.
TEST(FormatFloat, Layouts) {
  const double inf = std::numeric_limits<double>::infinity();
  // Message moves to exponent form from 1e6 and below 1e-4, with at least two exponent digits.
  // Pretty stays plain up to 1e21. Json is like Pretty but writes 1e-5 and 1e-6 plainly and pads
  // no exponent ("1e-7"). Fixed never uses an exponent. NaN and the infinities read the same in
  // all four.
  const struct {
    double v;
    std::string message, pretty, json, fixed;
  } cases[] = {
      {0, "0", "0", "0", "0"},
      {-0.0, "-0", "-0", "-0", "-0"},
      {1, "1", "1", "1", "1"},
      {0.1, "0.1", "0.1", "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333", "0.3333333333333333", "0.3333333333333333"},
      {10.645161290322582, "10.645161290322582", "10.645161290322582", "10.645161290322582", "10.645161290322582"},
      {100, "100", "100", "100", "100"},
      {-0.25, "-0.25", "-0.25", "-0.25", "-0.25"},
      {123.456, "123.456", "123.456", "123.456", "123.456"},
      {123456, "123456", "123456", "123456", "123456"},
      {999999, "999999", "999999", "999999", "999999"},
      {1e6, "1e+06", "1000000", "1000000", "1000000"},
      {1234567, "1.234567e+06", "1234567", "1234567", "1234567"},
      {9007199254740992.0, "9.007199254740992e+15", "9007199254740992", "9007199254740992", "9007199254740992"},
      {123456789012345678.0, "1.2345678901234568e+17", "123456789012345680", "123456789012345680",
       "123456789012345680"},
      {1152921504606846976.0, "1.152921504606847e+18", "1152921504606847000", "1152921504606847000",
       "1152921504606847000"},  // 2^60
      {1e20, "1e+20", "100000000000000000000", "100000000000000000000", "100000000000000000000"},
      {1e21, "1e+21", "1e+21", "1e+21", "1000000000000000000000"},
      {-1e21, "-1e+21", "-1e+21", "-1e+21", "-1000000000000000000000"},
      {1e23, "1e+23", "1e+23", "1e+23", "100000000000000000000000"},
      {1e100, "1e+100", "1e+100", "1e+100", "1" + std::string(100, '0')},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308",
       "1.7976931348623157e+308", "17976931348623157" + std::string(292, '0')},
      {1e-4, "0.0001", "0.0001", "0.0001", "0.0001"},
      {1e-5, "1e-05", "1e-05", "0.00001", "0.00001"},
      {1.5e-5, "1.5e-05", "1.5e-05", "0.000015", "0.000015"},
      {1e-6, "1e-06", "1e-06", "0.000001", "0.000001"},
      {1e-7, "1e-07", "1e-07", "1e-7", "0.0000001"},
      {1.23e-7, "1.23e-07", "1.23e-07", "1.23e-7", "0.000000123"},
      {1e-10, "1e-10", "1e-10", "1e-10", "0.0000000001"},
      {1.5e-300, "1.5e-300", "1.5e-300", "1.5e-300", "0." + std::string(299, '0') + "15"},
      {5e-324, "5e-324", "5e-324", "5e-324", "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", "NaN", "NaN"},
      {inf, "+Inf", "+Inf", "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf", "-Inf", "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, FloatLayout::Message), c.message) << c.v;
    EXPECT_EQ(FormatFloat(c.v, FloatLayout::Pretty), c.pretty) << c.v;
    EXPECT_EQ(FormatFloat(c.v, FloatLayout::Json), c.json) << c.v;
    EXPECT_EQ(FormatFloat(c.v, FloatLayout::Fixed), c.fixed) << c.v;
  }
}

// A float takes the digits that identify it among floats, not among doubles.
TEST(FormatFloat, FloatsTakeTheirOwnShortestDigits) {
  // 0.1f formats as "0.1", not the longer digits of the double it widens to. 16777216 is 2^24.
  const struct {
    float v;
    const char* message;
    const char* pretty;
  } cases[] = {
      {0.1f, "0.1", "0.1"},
      {123456.7f, "123456.7", "123456.7"},
      {1e6f, "1e+06", "1000000"},
      {16777216.0f, "1.6777216e+07", "16777216"},
      {1e-5f, "1e-05", "1e-05"},
      {std::numeric_limits<float>::max(), "3.4028235e+38", "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45", "1e-45"},
  };
  for (const auto& c : cases) {
    std::string message, pretty;
    AppendFloat(message, c.v, FloatLayout::Message);
    AppendFloat(pretty, c.v, FloatLayout::Pretty);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(pretty, c.pretty);
  }
}

TEST(FormatFloat, EveryLayoutReadsBackToTheSameDouble) {
  // The fixed seed 7 makes each run repeatable. Raw 64-bit patterns cover subnormals, both signs
  // and every exponent. NaN and infinity are skipped without counting, so exactly 5000 finite
  // values are checked.
  std::mt19937_64 rng(7);
  for (int checked = 0; checked < 5000;) {
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    ++checked;
    for (const FloatLayout layout : {FloatLayout::Message, FloatLayout::Pretty, FloatLayout::Json, FloatLayout::Fixed}) {
      const std::string text = FormatFloat(v, layout);
      double back = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_EQ(r.ec, std::errc()) << text;
      ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
      // Bits, not values, are compared, so the text of -0 must carry its sign.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
    }
  }
}

TEST(FormatFloat, DigitLayoutsWithAPrecision) {
  DigitBuffer buf;
  // ShortestDigits is given buf to write into. It returns the digits without a point and the
  // point's position: 1234.5 gives "12345" with point 4, meaning four digits stand before the
  // point.
  const Decimal d = ShortestDigits(1234.5, buf);
  EXPECT_EQ(d.digits, "12345");
  EXPECT_EQ(d.point, 4);
  const struct {
    int prec;
    const char* exponent;
    const char* fixed;
  } cases[] = {
      {0, "1e+03", "1234"},
      {2, "1.23e+03", "1234.50"},
      {6, "1.234500e+03", "1234.500000"},
  };
  for (const auto& c : cases) {
    std::string e, f;
    AppendExponentForm(e, d, c.prec, 'e');
    AppendFixedForm(f, d, c.prec);
    EXPECT_EQ(e, c.exponent);
    EXPECT_EQ(f, c.fixed);
  }
  std::string rounded;
  const struct {
    double v;
    int prec;
    const char* digits;
    int point;
  } roundings[] = {
      {1234.5, 2, "12", 4}, {0.000123456, 3, "123", -3}, {9.99, 2, "1", 2}, {-2.5, 6, "25", 1}, {0, 3, "", 0},
  };
  for (const auto& c : roundings) {
    const Decimal r = RoundedDigits(c.v, c.prec, rounded);
    EXPECT_EQ(r.digits, c.digits) << c.v;
    EXPECT_EQ(r.point, c.point) << c.v;
  }
  std::string e;
  AppendExponentForm(e, ShortestDigits(1e-300, buf), 0, 'E', 1);
  EXPECT_EQ(e, "1E-300");
  e.clear();
  // Zero has no digits, yet prec 1 still writes "0.0" and a zero exponent.
  AppendExponentForm(e, ShortestDigits(0.0, buf), 1, 'e');
  EXPECT_EQ(e, "0.0e+00");
}

}  // namespace
}  // namespace hb::text
