/*
 * Implements the text toolkit in four parts that build on each other. A strict UTF-8 decoder and
 * encoder sit under the Go-style quoting, which walks a text rune by rune and escapes each one by
 * the IsPrint test. ParseFloat first checks a text against a grammar scanner, then lets
 * std::from_chars compute the value, and uses the scanner's scale to tell overflow from underflow.
 * Float formatting takes the shortest digits from to_chars' scientific form into a Decimal whose
 * view points into a caller's buffer, so that buffer must outlive it; the exponent and fixed
 * layouts then place those digits.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace hb::text {

// ---- UTF-8 ---------------------------------------------------------------

Rune DecodeRune(std::string_view s) {
  // Width 0 only for empty input; the loops here only decode while bytes remain, so each step
  // still advances.
  if (s.empty()) return {kRuneError, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  // 0x80..0xBF are stray continuation bytes and 0xC0, 0xC1 could only start overlong two-byte
  // forms of values below 0x80.
  if (b0 < 0xC2) return {kRuneError, 1};
  if (b0 < 0xE0) {
    if (!cont(1, 0x80, 0xBF)) return {kRuneError, 1};
    return {((b0 & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
  }
  if (b0 < 0xF0) {
    // E0 needs a second byte of at least A0, so E0 80 80 (zero in three bytes) is refused; ED is
    // capped at 9F, so ED A0 80 (0xD800) is refused too.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    // A failure reports width 1 even when some continuation bytes were valid, so the caller
    // resumes at the very next byte.
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return {kRuneError, 1};
    return {((b0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
  }
  if (b0 < 0xF5) {
    // F0 needs at least 0x90 so the result is at least 0x10000; F4 capped at 0x8F keeps the
    // largest result at 0x10FFFF.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past kMaxRune
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return {kRuneError, 1};
    return {((b0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu), 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Out-of-range values and surrogates cannot be encoded, so they are written as U+FFFD (EF BF
  // BD).
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int RuneCount(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += static_cast<std::size_t>(DecodeRune(s.substr(i)).width);
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0 || r == 0xAD) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) {
    return false;
  }
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  // The mask catches the last two code points of every plane, e.g. 0xFFFE, 0x1FFFF and 0x10FFFE.
  if ((r >= 0xFFF0 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 || r > kMaxRune) return false;
  return true;
}

// ---- Go-style quoting -----------------------------------------------------

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  // Writes exactly digits lowercase hex digits, high first, zero-padded: appendHex(out, 0x1B, 2)
  // gives "1b", with 4 "001b".
  for (int i = digits - 1; i >= 0; --i) out += kHexDigits[(v >> (4 * i)) & 0xF];
}

// Go's strconv escaping of one rune inside a quoted literal.
void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Checked before the print test because both the quote and the backslash are printable and would
  // otherwise be copied bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else {
    if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
    if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
}

void appendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune d = DecodeRune(s.substr(i));
    // An invalid byte is written as itself in hex ("\xff" gives \xff) and, having width 1, the
    // loop moves to the next byte; a valid U+FFFD has width 3 and is escaped as a rune.
    if (IsInvalidRune(d)) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, d.r, '"', asciiOnly);
    }
    i += static_cast<std::size_t>(d.width);
  }
  out += '"';
}

void appendQuotedRune(std::string& out, char32_t r, bool asciiOnly) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  out += '\'';
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(s.size() + 2);
  appendQuoted(out, s, false);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) { appendQuoted(out, s, false); }
void AppendQuoteToASCII(std::string& out, std::string_view s) { appendQuoted(out, s, true); }
void AppendQuoteRune(std::string& out, char32_t r) { appendQuotedRune(out, r, false); }
void AppendQuoteRuneToASCII(std::string& out, char32_t r) { appendQuotedRune(out, r, true); }

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune d = DecodeRune(s.substr(i));
    i += static_cast<std::size_t>(d.width);
    // Multibyte runes are allowed except the byte order mark; a width-1 kRuneError is an invalid
    // byte and refuses the text.
    if (d.width > 1) {
      if (d.r == 0xFEFF) return false;
      continue;
    }
    if (d.r == kRuneError) return false;
    if ((d.r < ' ' && d.r != '\t') || d.r == '`' || d.r == 0x7F) return false;
  }
  return true;
}

// ---- Numbers --------------------------------------------------------------

namespace {

// Setting bit 0x20 folds ASCII upper-case letters to lower case, e.g. 'X' to 'x'; digits already
// have that bit set.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Counters in /proc are plain digit runs; up to 19 digits fit in 64 bits,
// and converting that integer rounds exactly as parsing the text would.
bool parseDigits(std::string_view s, double& out) {
  // 19 digits at most: 10^19 - 1 is below 2^64 (about 1.8e19), so n cannot overflow.
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t n = 0;
  for (const char c : s) {
    // Bytes below '0' wrap to large unsigned values, so the single d > 9 test refuses every
    // non-digit.
    const unsigned d = static_cast<unsigned char>(c) - '0';
    if (d > 9) return false;
    n = n * 10 + d;
  }
  out = static_cast<double>(n);
  return true;
}

// An unsigned literal checked against the grammar: mantissa digits with an
// optional point, then the exponent ("e" for decimal, required "p" for
// hexadecimal). scale tells a value that does not fit from one that rounds
// to zero: it is positive exactly when the value is at least about 1.
struct Literal {
  bool ok = false;
  long long scale = 0;
};

Literal scanLiteral(std::string_view s, bool hex) {
  Literal lit;
  std::size_t i = 0;
  const auto isMantissaDigit = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  long long intDigits = 0;   // after leading zeros
  long long fracZeros = 0;   // leading zeros of the fraction
  bool digits = false;
  bool nonzero = false;
  for (; i < s.size() && isMantissaDigit(s[i]); ++i) {
    digits = true;
    if (s[i] != '0') nonzero = true;
    // Counts integer digits from the first nonzero one: "00120" gives 3.
    if (nonzero) ++intDigits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isMantissaDigit(s[i]); ++i) {
      digits = true;
      if (s[i] != '0') nonzero = true;
      // Counts fraction zeros only while no nonzero digit has appeared, so ".0005" gives 3 and
      // "1.0005" gives 0.
      if (!nonzero) ++fracZeros;
    }
  }
  if (!digits) return lit;
  long long exp = 0;
  const char expMark = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expMark) {
    ++i;
    bool negExp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negExp = s[i++] == '-';
    bool expDigits = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      expDigits = true;
      // The exponent stops growing at one billion so it cannot overflow; past that only its sign
      // matters for scale.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (!expDigits) return lit;
    if (negExp) exp = -exp;
  } else if (hex) {
    return lit;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return lit;
  lit.ok = true;
  const long long unit = hex ? 4 : 1;  // hexadecimal digits are four binary places
  // "1e400" gives scale 401 (too large, a Range error); "0.0005e-400" gives -3 - 400 = -403 (reads
  // as zero); "123e-2" gives 3 - 2 = 1.
  lit.scale = (intDigits > 0 ? intDigits * unit : -fracZeros * unit) + exp;
  return lit;
}

}  // namespace

NumError ParseFloat(std::string_view s, double& out, FloatSyntax syntax) {
  // Plain digit runs skip the grammar scan and from_chars; signs, points and exponents take the
  // path below.
  if (parseDigits(s, out)) return NumError::None;
  const bool goForms = syntax == FloatSyntax::Go;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (goForms) {
    if (equalFold(body, "inf") || equalFold(body, "infinity")) {
      out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return NumError::None;
    }
    // The size test means no sign was stripped, so "nan" is taken but "+nan" and "-nan" are
    // refused.
    if (body.size() == s.size() && equalFold(s, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return NumError::None;
    }
  }
  // The "0x" prefix is removed because from_chars in hex format takes the bare digits, and hex is
  // recognized only in Go syntax.
  const bool hex = goForms && body.size() >= 2 && body[0] == '0' && lower(body[1]) == 'x';
  if (hex) body.remove_prefix(2);
  // The scan runs first because from_chars would also take forms such as "inf" or "nan" that
  // FloatSyntax::Decimal refuses.
  const Literal lit = scanLiteral(body, hex);
  if (!lit.ok) return NumError::Syntax;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Only a positive scale, a value above 1, reports out of range; a negative one is an underflow
    // and reads as zero.
    if (lit.scale > 0) return NumError::Range;
    v = 0;  // too small: an ordinary tiny number
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return NumError::Syntax;
  }
  // The sign was stripped before from_chars and is applied here, so "-0" yields negative zero.
  out = neg ? -v : v;
  return NumError::None;
}

hb::Error FloatError(std::string_view s, NumError e) {
  std::string text = "strconv.ParseFloat: parsing ";
  AppendQuote(text, s);
  text += e == NumError::Range ? ": value out of range" : ": invalid syntax";
  return hb::Error(text);
}

bool IsDecimalInt(std::string_view s) {
  // from_chars takes no leading '+', so it is stripped; "+-1" must be refused since "-1" alone
  // would parse.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// ---- The shortest text of a float ------------------------------------------

namespace {

// The digits of to_chars' scientific form "d.ddde±XX" of a non-negative
// finite value, written to out.
Decimal digitsOfScientific(std::string_view sci, char* out) {
  const std::size_t e = sci.find('e');
  std::size_t n = 0;
  for (const char c : sci.substr(0, e)) {
    // "1.2300e+05" yields digits "123" and exponent 5, so point is 6: 0.123 × 10^6 = 123000;
    // zero's "0e+00" trims to no digits and point 0.
    if (c != '.') out[n++] = c;
  }
  while (n > 0 && out[n - 1] == '0') --n;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  return Decimal{std::string_view(out, n), n == 0 ? 0 : exp + 1};
}

template <class F>
Decimal shortestDigits(F v, DigitBuffer& buf) {
  // A shortest scientific double, at most 17 digits with point, sign and exponent, fits the same
  // 32 bytes as DigitBuffer.
  char sci[sizeof buf.chars];
  // to_chars without a precision writes the shortest text that reads back as the same value of
  // type F; the sign is dropped here and written by the caller.
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
  return digitsOfScientific(std::string_view(sci, static_cast<std::size_t>(res.ptr - sci)), buf.chars);
}

template <class F>
void appendFloat(std::string& out, F v, FloatLayout layout) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit rather than v < 0, so -0.0 is written "-0".
  if (std::signbit(v)) out += '-';
  const F a = std::fabs(v);
  DigitBuffer buf;
  const Decimal d = ShortestDigits(a, buf);
  const int nd = static_cast<int>(d.digits.size());
  // Digits after the point in fixed form: digits "123" with point 1 (1.23) give 2; a point at or
  // past the digit count gives 0.
  const int fixedPrec = std::max(nd - d.point, 0);
  bool exponent = false;
  int minExpDigits = 2;
  switch (layout) {
    case FloatLayout::Message:
    case FloatLayout::Pretty: {
      // strconv's 'g' decision on the exponent of the first digit.
      const int exp = d.point - 1;
      // For 1e6 the digits are "1" with point 7, so exp is 6: Message writes 1e+06 while Pretty
      // writes 1000000.
      exponent = exp < -4 || exp >= (layout == FloatLayout::Message ? 6 : 21);
      break;
    }
    case FloatLayout::Json:
      // Decided on the magnitude, not the digit exponent; zero stays in fixed form as "0".
      exponent = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
      minExpDigits = 1;  // "1e-7", not "1e-07"
      break;
    case FloatLayout::Fixed: break;
  }
  if (exponent) {
    // Precision nd - 1 keeps every digit after the first: digits "15" with point -4 give 1.5e-05.
    AppendExponentForm(out, d, nd - 1, 'e', minExpDigits);
  } else {
    AppendFixedForm(out, d, fixedPrec);
  }
}

}  // namespace

Decimal ShortestDigits(double v, DigitBuffer& buf) { return shortestDigits(v, buf); }
Decimal ShortestDigits(float v, DigitBuffer& buf) { return shortestDigits(v, buf); }

Decimal RoundedDigits(double v, int prec, std::string& buf) {
  char sci[800];
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific,
                                 std::clamp(prec, 1, 767) - 1);
  buf.resize(static_cast<std::size_t>(res.ptr - sci));
  // The digits are copied into buf, so the returned Decimal views buf and lasts only as long as
  // buf is unchanged.
  return digitsOfScientific(std::string_view(sci, buf.size()), buf.data());
}

void AppendExponentForm(std::string& out, const Decimal& d, int prec, char e, int minExpDigits) {
  const int nd = static_cast<int>(d.digits.size());
  // A Decimal with no digits (zero) still writes its leading "0".
  out += nd != 0 ? d.digits[0] : '0';
  if (prec > 0) {
    out += '.';
    const int m = std::min(nd, prec + 1);
    int i = 1;
    if (i < m) {
      out.append(d.digits, static_cast<std::size_t>(i), static_cast<std::size_t>(m - i));
      i = m;
    }
    // Pads with zeros when prec asks for more digits than there are, e.g. digits "15" with prec 3
    // give "1.500".
    for (; i <= prec; ++i) out += '0';
  }
  out += e;
  // Zero gets exponent +00 whatever its point.
  int exp = nd == 0 ? 0 : d.point - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  char rev[12];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + exp % 10);
    exp /= 10;
  } while (exp != 0);
  while (n < minExpDigits) rev[n++] = '0';
  while (n > 0) out += rev[--n];
}

void AppendFixedForm(std::string& out, const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.digits.size());
  // The integer part is the digits before the point, padded with zeros: digits "12" with point 4
  // give "1200".
  if (d.point > 0) {
    int m = std::min(nd, d.point);
    out.append(d.digits, 0, static_cast<std::size_t>(m));
    for (; m < d.point; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j indexes the ith fraction digit; negative j gives leading zeros: digits "5", point -2,
      // prec 3 give j = -2, -1, 0 and "0.005".
      const int j = d.point + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[static_cast<std::size_t>(j)] : '0';
    }
  }
}

void AppendFloat(std::string& out, double v, FloatLayout layout) { appendFloat(out, v, layout); }
void AppendFloat(std::string& out, float v, FloatLayout layout) { appendFloat(out, v, layout); }

std::string FormatFloat(double v, FloatLayout layout) {
  std::string out;
  appendFloat(out, v, layout);
  return out;
}

}  // namespace hb::text
