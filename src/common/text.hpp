// The agent's text toolkit: UTF-8, Go-style quoting, trimming and splitting,
// number parsing and the shortest text of a float.
//
// Texts the agent writes are compared with those of the service's other
// agents (written in Go), so these follow Go's unicode/utf8, strconv and
// strings packages where they have a counterpart. The collectors call the
// trimming, splitting and parsing helpers once per field of every kernel file
// on every tick: those do not allocate unless they build an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hb::text {

// ---- UTF-8 ---------------------------------------------------------------

inline constexpr char32_t kRuneError = 0xFFFD;  // stands for an invalid byte
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t r;
  int width;  // bytes taken from the text
};

// The first UTF-8 sequence of s, as Go's utf8.DecodeRuneInString: an invalid,
// overlong, surrogate or truncated sequence gives {kRuneError, 1}, an empty
// text {kRuneError, 0}. A valid U+FFFD has width 3.
Rune DecodeRune(std::string_view s);

// Whether the bytes at the start of s are not valid UTF-8.
inline bool IsInvalidRune(const Rune& d) { return d.r == kRuneError && d.width <= 1; }

// Appends r in UTF-8; surrogates and values past kMaxRune become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The number of runes in s, an invalid byte counting as one.
int RuneCount(std::string_view s);

// Go's unicode.IsPrint, approximated: everything but control, format,
// separator (other than the ASCII space), private-use and non-characters.
bool IsPrint(char32_t r);

// ---- Go-style quoting (strconv) -------------------------------------------

// s in double quotes with Go's escapes (strconv.Quote): \" \\ \a \b \f \n \r
// \t \v, other control bytes and invalid UTF-8 as \xNN, runes that do not
// print as \uNNNN or \UNNNNNNNN; printable UTF-8 is kept.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// The same with every rune past ASCII escaped (strconv.QuoteToASCII).
void AppendQuoteToASCII(std::string& out, std::string_view s);
// r in single quotes (strconv.QuoteRune, QuoteRuneToASCII).
void AppendQuoteRune(std::string& out, char32_t r);
void AppendQuoteRuneToASCII(std::string& out, char32_t r);
// Whether s can stand between backquotes unchanged (strconv.CanBackquote).
bool CanBackquote(std::string_view s);

// ---- Trimming and splitting ----------------------------------------------

// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without leading and trailing ASCII white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// s without the leading and trailing bytes that are in cutset (strings.Trim).
constexpr std::string_view Trim(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The whitespace-separated fields of a line, taken one at a time
// (strings.Fields without the list).
class Fields {
 public:
  constexpr explicit Fields(std::string_view line) : rest_(line) {}

  // The next field; false when there is none.
  constexpr bool Next(std::string_view& field) {
    std::size_t i = 0;
    while (i < rest_.size() && IsSpace(rest_[i])) ++i;
    if (i == rest_.size()) {
      rest_ = {};
      return false;
    }
    std::size_t j = i;
    while (j < rest_.size() && !IsSpace(rest_[j])) ++j;
    field = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return true;
  }

 private:
  std::string_view rest_;
};

// The pieces of s around each sep, taken one at a time (strings.Split
// without the list): "a,,b" gives "a", "" and "b"; "" gives one empty piece.
class Pieces {
 public:
  constexpr Pieces(std::string_view s, char sep) : rest_(s), sep_(sep) {}

  // The next piece; false after the last one.
  constexpr bool Next(std::string_view& piece) {
    if (done_) return false;
    const std::size_t at = rest_.find(sep_);
    piece = rest_.substr(0, at);
    if (at == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(at + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  char sep_;
  bool done_ = false;
};

// The newline-terminated lines of a text, without their newline. An
// unterminated last line (a file cut short while it was read) is not one of
// them: a half-written line must not pass for a whole one.
class Lines {
 public:
  constexpr explicit Lines(std::string_view text) : rest_(text) {}

  constexpr bool Next(std::string_view& line) {
    const std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) return false;
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// The text up to its first newline, or all of it when it has none.
constexpr std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// ---- Numbers --------------------------------------------------------------

enum class NumError { None, Syntax, Range };

// The texts ParseFloat takes.
enum class FloatSyntax {
  // Finite decimal numbers only ("12", "-0.5", "+3", ".5", "1e3"): what a
  // metric may hold.
  Decimal,
  // Also Go's other forms (strconv.ParseFloat): hexadecimal mantissas with a
  // "p" exponent ("0x1p-2"), "inf" and "infinity" with an optional sign, and
  // "nan", case-insensitive.
  Go,
};

// The number that is s as a whole. A result too large for a double is a
// Range error; one too small reads as zero. On an error out is left as it is.
NumError ParseFloat(std::string_view s, double& out, FloatSyntax syntax = FloatSyntax::Decimal);

// The error text for a refused number, e.g.
//   strconv.ParseFloat: parsing "abc": invalid syntax
// worded as the service's other agents word it, so their logs read alike.
hb::Error FloatError(std::string_view s, NumError e);

// A signed decimal integer in s as a whole that fits 64 bits ("7", "+7", "-1").
bool IsDecimalInt(std::string_view s);

// ---- The shortest text of a float ------------------------------------------

// The decimal digits of a finite value's magnitude: value = 0.digits × 10^point,
// without trailing zeros; zero has no digits.
struct Decimal {
  std::string_view digits;
  int point = 0;
};

// Room for the shortest digits of any double.
struct DigitBuffer {
  char chars[32];
};

// The fewest digits that read back as the same double, or as the same float.
Decimal ShortestDigits(double v, DigitBuffer& buf);
Decimal ShortestDigits(float v, DigitBuffer& buf);
// The digits rounded to prec significant digits (at most 767: all that a
// double has); buf keeps them.
Decimal RoundedDigits(double v, int prec, std::string& buf);

// Digit layouts, as Go's strconv writes them (the sign is the caller's; the
// digits come rounded, the layouts only place them):
//   exponent form  d.ddde±XX with prec digits after the point, at least
//                  minExpDigits digits of exponent, e the exponent letter;
//   fixed form     ddd.ddd with prec digits after the point.
void AppendExponentForm(std::string& out, const Decimal& d, int prec, char e, int minExpDigits = 2);
void AppendFixedForm(std::string& out, const Decimal& d, int prec);

// Where a float's text goes; each layout takes the shortest digits that read
// back as the same value and writes a leading "-" for negative values and -0.
enum class FloatLayout {
  // Log and error messages, as Go's fmt %v (strconv 'g', shortest):
  // exponent form when the decimal exponent is below -4 or at least 6,
  // as in 1e+06, 1.5e-05, 123456.
  Message,
  // Rendered records: exponent form when the decimal exponent is below -4
  // or at least 21, as in 1e+21, 1e-05, 1000000.
  Pretty,
  // JSON as the service's (Go) encoder writes it: fixed form from 1e-6 up
  // to 1e21, else exponent form with the exponent's leading zero dropped,
  // as in 1e+21, 1e-7, 100.
  Json,
  // Fixed form always: the aggregator's value text, 1e21 as
  // 1000000000000000000000.
  Fixed,
};

// Non-finite values are written "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string& out, double v, FloatLayout layout);
void AppendFloat(std::string& out, float v, FloatLayout layout);
std::string FormatFloat(double v, FloatLayout layout);

}  // namespace hb::text
