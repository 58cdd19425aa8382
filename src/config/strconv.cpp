/*
 * Implements the option-value conversions. parseUnsigned does the digit work for both integer
 * parsers. On overflow it reports a range error and leaves the width's maximum in out, so ParseInt
 * can still apply the sign. Underscore placement is checked by underscoreOK only after every digit
 * has parsed. Float parsing and formatting delegate to the text helpers and map their outcome onto
 * the two fixed messages. ParseDuration sums number-and-unit pairs in unsigned nanoseconds bounded
 * by 2^63.
 */
#include "config/strconv.hpp"

#include <limits>

#include "common/text.hpp"
#include "log/format.hpp"

namespace hb::config {
namespace {

hb::Error parseError() { return hb::Error(kErrParse); }
hb::Error rangeError() { return hb::Error(kErrRange); }

// Setting bit 0x20 maps an ASCII capital letter to its lowercase form; it is meant for letter
// comparisons only, and other characters may change.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
  // saw records the last character class: '^' start, '0' a digit or base prefix, '_' an
  // underscore, '!' anything else. For example "0x_1" passes because the prefix counts as a digit,
  // while "1__2" fails on the second '_'.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore is refused as well.
  return saw != '_';
}

// On a range error out holds the largest value of the width, which ParseInt
// needs to tell the sign's effect apart.
hb::Error parseUnsigned(std::string_view s, int bits, std::uint64_t& out) {
  out = 0;
  if (s.empty()) return parseError();
  const std::string_view s0 = s;
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" is decimal zero. A "0b", "0o" or "0x" needs at least one more character; otherwise
  // the leading 0 means octal, so "0x" fails because 'x' is digit 33.
  if (s[0] == '0' && s.size() > 1) {
    prefixed = true;
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t maxVal = bits >= 64 ? std::numeric_limits<std::uint64_t>::max()
                                          : (std::uint64_t{1} << bits) - 1;
  // If n has reached cutoff, n * base would exceed 64 bits, so the range is reported before
  // multiplying.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return parseError();
    }
    if (d >= base) return parseError();
    if (n >= cutoff) {
      out = maxVal;
      return rangeError();
    }
    n *= base;
    const std::uint64_t n1 = n + d;
    // n1 < n catches a 64-bit wrap, and maxVal catches narrower widths: with bits 32, "4294967296"
    // gives a range error with out = 4294967295.
    if (n1 < n || n1 > maxVal) {
      out = maxVal;
      return rangeError();
    }
    n = n1;
  }
  // Underscores are skipped while parsing and judged only afterwards, so "1_000" is a parse error
  // while "0x1_000" is 4096.
  if (underscores && (!prefixed || !underscoreOK(s0))) return parseError();
  out = n;
  return {};
}

}  // namespace

hb::Error ParseBool(std::string_view s, bool& out) {
  // Only these exact spellings are accepted; mixed case such as "tRUE" is a parse error and leaves
  // out untouched.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return {};
  }
  return parseError();
}

hb::Error ParseUint(std::string_view s, int bits, std::uint64_t& out) {
  std::uint64_t v = 0;
  hb::Error err = parseUnsigned(s, bits, v);
  if (!err) out = v;
  return err;
}

hb::Error ParseInt(std::string_view s, int bits, std::int64_t& out) {
  if (s.empty()) return parseError();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  hb::Error err = parseUnsigned(s, bits, un);
  // A range error still continues here, because the sign decides which range message applies; un
  // then holds the width's maximum.
  if (err && err.Text() != kErrRange) return err;
  // For bits 32, cutoff is 2147483648. "2147483648" is out of range, but "-2147483648" equals
  // cutoff and is accepted.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) return rangeError();
  if (neg && un > cutoff) return rangeError();
  if (err) return err;
  // Negating the unsigned value wraps modulo 2^64, so the cast yields the negative number,
  // including the width's minimum.
  out = neg ? static_cast<std::int64_t>(-un) : static_cast<std::int64_t>(un);
  return {};
}

hb::Error ParseFloat(std::string_view s, double& out) {
  switch (text::ParseFloat(s, out, text::FloatSyntax::Go)) {
    case text::NumError::None: return {};
    case text::NumError::Range: return rangeError();
    // A syntax failure, like any outcome not handled above, becomes the parse-error message.
    case text::NumError::Syntax: break;
  }
  return parseError();
}

std::string FormatFloat(double v) { return text::FormatFloat(v, text::FloatLayout::Message); }

hb::Error ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  // 2^63 is the magnitude of the most negative nanosecond count; positive results must stay one
  // below it.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without a sign, is the only number accepted without a unit.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return {};
  }
  if (s.empty()) return parseError();
  while (!s.empty()) {
    // Each segment is a number, starting with a digit or '.', followed by a unit; "h1" or an empty
    // remainder after a sign fails.
    if (!(s[0] == '.' || isDigit(s[0]))) return parseError();
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checking before and after the step keeps v * 10 + digit from wrapping.
      if (v > kLimit / 10) return parseError();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return parseError();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // scale is ten to the power of the fraction digits kept, so f / scale is the fraction's
        // value.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." without digits on either side is a parse error.
    if (!pre && !post) return parseError();
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return parseError();
    const std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    if (unitName == "ns") {
      unit = 1;
    } else if (unitName == "us" || unitName == "\u00b5s" || unitName == "\u03bcs") {
      unit = 1000;
    } else if (unitName == "ms") {
      unit = 1000 * 1000;
    } else if (unitName == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (unitName == "m") {
      unit = 60ull * 1000 * 1000 * 1000;
    } else if (unitName == "h") {
      unit = 3600ull * 1000 * 1000 * 1000;
    } else {
      return parseError();
    }
    if (v > kLimit / unit) return parseError();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in floating point: "1.5h" gives 3600e9 + 5 * (3600e9 / 10) = 5400e9
      // ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return parseError();
    }
    d += v;
    if (d > kLimit) return parseError();
  }
  if (neg) {
    // A negative total may reach 2^63; the wrapping negation gives the minimum int64 value.
    out = std::chrono::nanoseconds(static_cast<std::int64_t>(-d));
    return {};
  }
  // A positive total of exactly 2^63 fits no int64, so it is refused here.
  if (d > kLimit - 1) return parseError();
  out = std::chrono::nanoseconds(static_cast<std::int64_t>(d));
  return {};
}

std::string FormatDuration(std::chrono::nanoseconds d) { return hb::log::FormatDuration(d); }

}  // namespace hb::config
