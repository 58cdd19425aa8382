// The formatting engine behind Sprint, Sprintln and Sprintf: Go's fmt rules
// for flags, widths, precisions and verbs, applied to type-erased values.
#include "log/format.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text.hpp"

namespace hb::log {

namespace {

// Index 16 holds the letter of the hex prefix, so "0x" or "0X" takes its case from the same table
// as the digits.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";

using text::AppendRune;
using text::CanBackquote;
using text::DecodeRune;
using text::IsPrint;
using text::kMaxRune;
using text::kRuneError;
using text::Rune;
using text::RuneCount;

// Go's strconv 'g' format; prec < 0 asks for the shortest form.
void AppendG(std::string& out, double v, int bits, int prec, char fmt) {
  // A negative precision takes the shortest text from AppendFloat, which is given a float for
  // 32-bit values; for 'G' only the exponent letter is then uppercased.
  if (prec < 0) {
    const std::size_t start = out.size();
    if (bits == 32) {
      text::AppendFloat(out, static_cast<float>(v), text::FloatLayout::Message);
    } else {
      text::AppendFloat(out, v, text::FloatLayout::Message);
    }
    if (fmt == 'G') {
      for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == 'e') out[i] = 'E';
      }
    }
    return;
  }
  if (prec == 0) prec = 1;
  std::string buf;
  // digs holds the rounded significant digits and point, the decimal point's position among them;
  // exp = point - 1 is the exponent of the first digit.
  const text::Decimal digs = text::RoundedDigits(v, prec, buf);
  const int nd = static_cast<int>(digs.digits.size());
  int eprec = prec;
  // When digs has fewer digits than prec and its integer part has no implied zeros, the digit
  // count becomes the limit: digits "12" with point 2 at prec 5 give eprec 2, exponent 1, fixed
  // form.
  if (eprec > nd && nd >= digs.point) eprec = nd;
  // %e is used if the exponent from the conversion is less than -4 or
  // greater than or equal to the precision.
  const int exp = digs.point - 1;
  // With digits "1" and point -4 the exponent is -5, below -4, so the exponent form is chosen;
  // with point 6 at prec 3 the exponent 5 reaches eprec and it is chosen too.
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    text::AppendExponentForm(out, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
    return;
  }
  // In fixed form a precision beyond the point shows every digit: digits "15", point 1, prec 5
  // becomes prec 2 and one fraction digit, "1.5"; otherwise no fraction is written.
  if (prec > digs.point) prec = nd;
  text::AppendFixedForm(out, digs, std::max(prec - digs.point, 0));
}

// Bounds widths, precisions and indexes so that digit accumulation never overflows int: the check
// runs before each new digit, so the largest value built stays near ten million.
bool TooLarge(long long x) { return x > 1000000 || x < -1000000; }

// Digits from s[i..end); stops at the first non-digit.
struct Num {
  int num = 0;
  bool isNum = false;
  std::size_t next = 0;
};
Num ParseNum(std::string_view s, std::size_t start, std::size_t end) {
  Num n;
  n.next = start;
  for (; n.next < end && s[n.next] >= '0' && s[n.next] <= '9'; ++n.next) {
    // Too many digits reject the whole number and move next to end, so in Sprintf "%99999999d"
    // reaches the end of the format and prints "%!(NOVERB)".
    if (TooLarge(n.num)) return Num{0, false, end};
    n.num = n.num * 10 + (s[n.next] - '0');
    n.isNum = true;
  }
  return n;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // The magnitude is computed in unsigned arithmetic so that the most negative value, whose
  // negation overflows int64, still converts.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // Fraction of u / 10^prec without trailing zeros (nor the point when it is 0).
  const auto frac = [](std::string& out, std::uint64_t& v, int prec) {
    std::string digits;
    bool print = false;
    // Each pass takes the lowest digit off v, so afterwards v holds the integer part; digits are
    // inserted in front only from the first nonzero one on, which drops trailing zeros.
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) digits.insert(digits.begin(), digit);
      v /= 10;
    }
    if (print) out.insert(0, "." + digits);
  };
  std::string out;
  // Below a second the unit follows the magnitude and the value is a decimal of it: 1500000 ns
  // takes prec 6, frac leaves 1 and writes ".5", giving "1.5ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    frac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    // From a second up, seconds get nine fraction digits and minutes and hours appear only when
    // nonzero: 300 s gives "0s", then 5 minutes, "5m0s"; 3600 s gives "1h0m0s".
    out = "s";
    frac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (ns < 0) out.insert(0, "-");
  return out;
}

namespace detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return mangled;
  std::string out(name);
  std::free(name);
  return out;
}

namespace {

void WritePadding(Printer& p, int n) {
  if (n <= 0) return;
  p.buf.append(static_cast<std::size_t>(n), p.f.zero ? '0' : ' ');
}

// Go's fmtInteger: precision and the zero flag give leading zeros, "#" the
// base prefix, "+" and " " the sign.
void FmtIntegerBase(Printer& p, std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits) {
  Flags& f = p.f;
  // Signed values arrive as their two's-complement bits; negating in unsigned arithmetic yields
  // the magnitude, even for the most negative value.
  const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (f.precPresent) {
    prec = f.prec;
    // Precision 0 and value 0 mean "print nothing" but the padding.
    if (prec == 0 && u == 0) {
      const bool oldZero = f.zero;
      f.zero = false;
      WritePadding(p, f.wid);
      f.zero = oldZero;
      return;
    }
  } else if (f.zero && !f.minus && f.widPresent) {
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;  // room for the sign
  }
  std::string rev;
  // Digits are produced least significant first; prefix and sign are appended reversed ("b0" for
  // "0b"), and the whole text is turned around once at the end.
  do {
    rev += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev += '0';
  if (f.sharp) {
    if (base == 2) {
      rev += "b0";
    } else if (base == 8) {
      // Octal "#" adds a leading 0 only when the digits lack one, so 0 stays "0"; with 'O' as
      // well, 8 prints as "0o010".
      if (rev.back() != '0') rev += '0';
    } else if (base == 16) {
      rev += digits[16];
      rev += '0';
    }
  }
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev += '-';
  } else if (f.plus) {
    rev += '+';
  } else if (f.space) {
    rev += ' ';
  }
  const std::string text(rev.rbegin(), rev.rend());
  // Zero padding was done above as precision, or is off because of one.
  const bool oldZero = f.zero;
  f.zero = false;
  p.Pad(text);
  f.zero = oldZero;
}

// Prints u as lowercase hex, with sharp set for the call to choose the "0x" prefix and the
// caller's flag restored afterwards.
void Fmt0x64(Printer& p, std::uint64_t u, bool leading0x) {
  const bool sharp = p.f.sharp;
  p.f.sharp = leading0x;
  FmtIntegerBase(p, u, 16, false, 'v', kLowerDigits);
  p.f.sharp = sharp;
}

// Precision counts runes, not bytes: the loop steps by each decoded rune's width, so %.2s of
// "héllo" keeps "hé", which is three bytes.
std::string_view Truncate(const Flags& f, std::string_view s) {
  if (!f.precPresent) return s;
  std::size_t i = 0;
  for (int n = 0; i < s.size(); ++n) {
    if (n >= f.prec) return s.substr(0, i);
    i += static_cast<std::size_t>(DecodeRune(s.substr(i)).width);
  }
  return s;
}

void FmtQ(Printer& p, std::string_view s) {
  s = Truncate(p.f, s);
  std::string q;
  if (p.f.sharp && CanBackquote(s)) {
    q.reserve(s.size() + 2);
    q += '`';
    q += s;
    q += '`';
  } else {
    if (p.f.plus) {
      text::AppendQuoteToASCII(q, s);
    } else {
      text::AppendQuote(q, s);
    }
  }
  p.Pad(q);
}

// Hexadecimal of the bytes of s; "% x" separates them, "#" adds 0x.
void FmtSx(Printer& p, std::string_view s, std::string_view digits) {
  const Flags& f = p.f;
  int length = static_cast<int>(s.size());
  if (f.precPresent && f.prec < length) length = f.prec;
  // width is the printed length: two digits per byte, plus a separator per gap for "% x" and a
  // prefix per byte with "#"; "% #x" of "abc" gives 12 + 2 = 14, "0x61 0x62 0x63".
  int width = 2 * length;
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    // An empty text, or one cut to nothing by precision, prints only the width's padding.
    if (f.widPresent) WritePadding(p, f.wid);
    return;
  }
  if (f.widPresent && f.wid > width && !f.minus) WritePadding(p, f.wid - width);
  if (f.sharp) {
    p.buf += '0';
    p.buf += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      p.buf += ' ';
      if (f.sharp) {
        p.buf += '0';
        p.buf += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    p.buf += digits[c >> 4];
    p.buf += digits[c & 0xF];
  }
  if (f.widPresent && f.wid > width && f.minus) WritePadding(p, f.wid - width);
}

void FmtC(Printer& p, std::uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  p.Pad(s);
}

void FmtQc(Printer& p, std::uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  if (p.f.plus) {
    text::AppendQuoteRuneToASCII(s, r);
  } else {
    text::AppendQuoteRune(s, r);
  }
  p.Pad(s);
}

// U+0041, with "#" also the character: U+0041 'A'.
void FmtUnicode(Printer& p, std::uint64_t u) {
  // At least four hex digits, more when precision asks: %U of 0x41 is "U+0041", %.6U is
  // "U+000041".
  int prec = 4;
  if (p.f.precPresent && p.f.prec > 4) prec = p.f.prec;
  std::string rev;
  for (std::uint64_t v = u;; v /= 16) {
    rev += kUpperDigits[v % 16];
    if (v < 16) break;
  }
  while (static_cast<int>(rev.size()) < prec) rev += '0';
  std::string s = "U+";
  s.append(rev.rbegin(), rev.rend());
  if (p.f.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  const bool oldZero = p.f.zero;
  p.f.zero = false;
  p.Pad(s);
  p.f.zero = oldZero;
}

}  // namespace

// Width is counted in runes, so multibyte text pads to its visible length; text longer than the
// width gets no padding, since WritePadding ignores counts of zero or less.
void Printer::Pad(std::string_view s) {
  if (!f.widPresent || f.wid == 0) {
    buf += s;
    return;
  }
  const int width = f.wid - RuneCount(s);
  if (!f.minus) {
    WritePadding(*this, width);
    buf += s;
  } else {
    buf += s;
    WritePadding(*this, width);
  }
}

bool Printer::FmtBool(bool v, char32_t verb) {
  if (verb != 't' && verb != 'v') return false;
  Pad(v ? "true" : "false");
  return true;
}

bool Printer::FmtInteger(std::uint64_t v, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f.sharpV && !isSigned) {
        Fmt0x64(*this, v, true);
      } else {
        FmtIntegerBase(*this, v, 10, isSigned, verb, kLowerDigits);
      }
      return true;
    case 'd': FmtIntegerBase(*this, v, 10, isSigned, verb, kLowerDigits); return true;
    case 'b': FmtIntegerBase(*this, v, 2, isSigned, verb, kLowerDigits); return true;
    case 'o':
    case 'O': FmtIntegerBase(*this, v, 8, isSigned, verb, kLowerDigits); return true;
    case 'x': FmtIntegerBase(*this, v, 16, isSigned, verb, kLowerDigits); return true;
    case 'X': FmtIntegerBase(*this, v, 16, isSigned, verb, kUpperDigits); return true;
    case 'c': FmtC(*this, v); return true;
    case 'q': FmtQc(*this, v); return true;
    case 'U': FmtUnicode(*this, v); return true;
    default: return false;
  }
}

bool Printer::FmtChar(char32_t c, bool rawByte, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f.sharpV) {
        FmtQc(*this, c);
        return true;
      }
      [[fallthrough]];
    case 's':
    case 'c': {
      std::string s;
      // One-byte character types are written as that raw byte; wider ones are encoded as a rune.
      if (rawByte) {
        s += static_cast<char>(c);
      } else {
        AppendRune(s, c);
      }
      Pad(s);
      return true;
    }
    case 'q': FmtQc(*this, c); return true;
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
    case 'U': return FmtInteger(c, false, verb);
    default: return false;
  }
}

bool Printer::FmtFloat(double v, int bits, char32_t verb) {
  // prec -1 asks AppendG for the shortest form for %v, %g and %G; %e and %f default to six digits,
  // and an explicit precision overrides both.
  int prec = -1;
  char fmt = 'g';
  switch (verb) {
    case 'v': fmt = 'g'; break;
    case 'g':
    case 'G': fmt = static_cast<char>(verb); break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      fmt = static_cast<char>(verb);
      prec = 6;
      break;
    default: return false;
  }
  if (f.precPresent) prec = f.prec;

  // The number with a leading sign, as Go's strconv writes it.
  std::string num;
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v < 0 ? "-Inf" : "+Inf";
  } else {
    num += std::signbit(v) ? '-' : '+';
    const double a = std::fabs(v);
    if (fmt == 'g' || fmt == 'G') {
      AppendG(num, a, bits, prec, fmt);
    } else {
      // The buffer has prec + 400 bytes, more than the 309 integer digits of the largest double
      // plus point and prec fraction digits; res.ptr marks where to_chars stopped.
      std::string body(static_cast<std::size_t>(prec) + 400, '\0');
      const auto res = std::to_chars(body.data(), body.data() + body.size(), a,
                                     (fmt == 'e' || fmt == 'E') ? std::chars_format::scientific
                                                                : std::chars_format::fixed,
                                     prec);
      body.resize(static_cast<std::size_t>(res.ptr - body.data()));
      if (fmt == 'E') {
        for (char& c : body) {
          if (c == 'e') c = 'E';
        }
      }
      num += body;
    }
  }
  // " " puts a space where "+" would go, unless "+" is given too.
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinities and NaN do not look like numbers: no zero padding.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool oldZero = f.zero;
    f.zero = false;
    std::string_view s = num;
    // NaN keeps its sign character only when "+" or " " was given: %f prints "NaN", %+f "+NaN".
    if (num[1] == 'N' && !f.space && !f.plus) s.remove_prefix(1);
    Pad(s);
    f.zero = oldZero;
    return true;
  }
  // The sign stays when "+" asked for it, when the number is negative, or when " " replaced the
  // '+'; otherwise the placeholder '+' is dropped before padding.
  if (f.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f.zero && !f.minus && f.widPresent && f.wid > static_cast<int>(num.size())) {
      // For %08.2f of -3.14159, num is "-3.14", so three zeros go after the sign: "-0003.14".
      buf += num[0];
      WritePadding(*this, f.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return true;
    }
    Pad(num);
    return true;
  }
  Pad(std::string_view(num).substr(1));
  return true;
}

bool Printer::FmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f.sharpV) {
        FmtQ(*this, s);
      } else {
        Pad(Truncate(f, s));
      }
      return true;
    case 's': Pad(Truncate(f, s)); return true;
    case 'x': FmtSx(*this, s, kLowerDigits); return true;
    case 'X': FmtSx(*this, s, kUpperDigits); return true;
    case 'q': FmtQ(*this, s); return true;
    default: return false;
  }
}

bool Printer::FmtPointer(const void* ptr, const Arg& arg, char32_t verb) {
  const auto u = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ptr));
  switch (verb) {
    case 'v':
      if (f.sharpV) {
        buf += '(';
        std::string name;
        arg.typeName(name);
        buf += name;
        buf += ")(";
        if (u == 0) {
          buf += "nil";
        } else {
          Fmt0x64(*this, u, true);
        }
        buf += ')';
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(*this, u, !f.sharp);
      }
      return true;
    case 'p': Fmt0x64(*this, u, !f.sharp); return true;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': return FmtInteger(u, false, verb);
    default: return false;
  }
}

void Printer::FmtNil(char32_t verb) {
  if (verb == 'v') {
    Pad("<nil>");
  } else {
    BadVerbNil(verb);
  }
}

// %T prints the argument's type name, or "<nil>" for nullptr_t, whose name is empty; a precision
// still truncates it.
void Printer::FmtTypeName(const Arg& arg) {
  std::string name;
  arg.typeName(name);
  if (name.empty()) name = "<nil>";
  Pad(Truncate(f, name));
}

// Writes "%!verb(type=value)" with the value reprinted by %v under the current flags, as in
// "%!d(string=x)"; a nameless (nullptr) argument gets "%!verb(<nil>)".
void Printer::BadVerb(char32_t verb, const Arg& arg) {
  std::string name;
  arg.typeName(name);
  if (name.empty()) return BadVerbNil(verb);
  buf += "%!";
  AppendRune(buf, verb);
  buf += '(';
  buf += name;
  buf += '=';
  arg.print(*this, arg.value, 'v');
  buf += ')';
}

void Printer::BadVerbNil(char32_t verb) {
  buf += "%!";
  AppendRune(buf, verb);
  buf += "(<nil>)";
}

void Printer::StringMethodFailed(char32_t verb, const char* method, const char* what) {
  buf += "%!";
  AppendRune(buf, verb);
  buf += "(PANIC=";
  buf += method;
  buf += " method: ";
  buf += what;
  buf += ')';
}

// A space separates two operands only when neither is a text: Sprint(1, 2, "a", 3) gives "1 2a3".
std::string SprintArgs(std::span<const Arg> args) {
  Printer p;
  bool prevString = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool isString = args[i].isString;
    if (i > 0 && !isString && !prevString) p.buf += ' ';
    p.f = Flags{};
    args[i].print(p, args[i].value, 'v');
    prevString = isString;
  }
  return std::move(p.buf);
}

std::string SprintlnArgs(std::span<const Arg> args) {
  Printer p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) p.buf += ' ';
    p.f = Flags{};
    args[i].print(p, args[i].value, 'v');
  }
  p.buf += '\n';
  return std::move(p.buf);
}

std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  Printer p;
  const std::size_t end = format.size();
  const int numArgs = static_cast<int>(args.size());
  // argNum is the next argument a verb or '*' consumes; an "[n]" resets it, so later verbs
  // continue from argument n + 1.
  int argNum = 0;
  bool reordered = false;
  bool goodArgNum = true;

  // "[n]" selects argument n (1-based) for what follows.
  const auto argNumber = [&](std::size_t i, bool& found) -> std::size_t {
    found = false;
    if (i >= end || format[i] != '[') return i;
    reordered = true;
    std::size_t close = i + 1;
    while (close < end && format[close] != ']') ++close;
    // An unclosed bracket, or fewer than three characters from '[' to the end, marks the index bad
    // and skips only the '['.
    if (close >= end || end - i < 3) {
      goodArgNum = false;
      return i + 1;
    }
    const Num n = ParseNum(format, i + 1, close);
    if (!n.isNum || n.next != close) {
      goodArgNum = false;
      return close + 1;
    }
    found = true;
    // Indexes are 1-based; "[0]" or one past the count marks the verb BADINDEX, though the bracket
    // is still consumed.
    if (n.num - 1 >= 0 && n.num - 1 < numArgs) {
      argNum = n.num - 1;
    } else {
      goodArgNum = false;
    }
    return close + 1;
  };
  // A '*' width or precision: the next argument as an int.
  const auto intFromArg = [&](int& num) -> bool {
    // The argument is consumed even when it is not an integer; values beyond a million in
    // magnitude count as non-integers, leading to BADWIDTH or BADPREC.
    bool isInt = false;
    num = 0;
    if (argNum < numArgs) {
      long long v = 0;
      isInt = args[static_cast<std::size_t>(argNum)].asInt(args[static_cast<std::size_t>(argNum)].value, v);
      ++argNum;
      if (isInt && TooLarge(v)) isInt = false;
      if (isInt) num = static_cast<int>(v);
    }
    return isInt;
  };

  for (std::size_t i = 0; i < end;) {
    goodArgNum = true;
    const std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    p.buf.append(format, lasti, i - lasti);
    if (i >= end) break;
    ++i;  // the '%'
    p.f = Flags{};
    Flags& f = p.f;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;  // zero padding only to the left
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    bool afterIndex = false;
    i = argNumber(i, afterIndex);
    if (i < end && format[i] == '*') {
      ++i;
      f.widPresent = intFromArg(f.wid);
      if (!f.widPresent) p.buf += "%!(BADWIDTH)";
      // A negative '*' width left-aligns like "-": Sprintf("%*d", -4, 7) gives "7" and three
      // spaces.
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
      afterIndex = false;
    } else {
      const Num n = ParseNum(format, i, end);
      f.wid = n.num;
      f.widPresent = n.isNum;
      i = n.next;
      if (afterIndex && f.widPresent) goodArgNum = false;  // "%[3]2d"
    }
    if (i < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum = false;  // "%[3].2d"
      i = argNumber(i, afterIndex);
      if (i < end && format[i] == '*') {
        ++i;
        f.precPresent = intFromArg(f.prec);
        // A negative '*' precision counts as absent and is reported as BADPREC.
        if (f.prec < 0) {
          f.prec = 0;
          f.precPresent = false;
        }
        if (!f.precPresent) p.buf += "%!(BADPREC)";
        afterIndex = false;
      } else {
        const Num n = ParseNum(format, i, end);
        f.prec = n.num;
        f.precPresent = true;  // "%.d" means precision 0
        i = n.next;
      }
    }
    // An index may also sit right before the verb, as in "%[2]d"; it is not parsed again when one
    // already followed the flags or the precision.
    if (!afterIndex) i = argNumber(i, afterIndex);
    if (i >= end) {
      p.buf += "%!(NOVERB)";
      break;
    }
    const Rune vr = DecodeRune(format.substr(i));
    const char32_t verb = vr.r;
    i += static_cast<std::size_t>(vr.width);

    if (verb == '%') {
      p.buf += '%';  // takes no argument and ignores width and precision
    } else if (!goodArgNum) {
      p.buf += "%!";
      AppendRune(p.buf, verb);
      p.buf += "(BADINDEX)";
    } else if (argNum >= numArgs) {
      p.buf += "%!";
      AppendRune(p.buf, verb);
      p.buf += "(MISSING)";
    } else {
      if (verb == 'v') {
        // For %v, "#" and "+" become sharpV and plusV, so nested values print in Go-syntax or plus
        // form instead of taking prefix or sign flags.
        f.sharpV = f.sharp;
        f.sharp = false;
        f.plusV = f.plus;
        f.plus = false;
      }
      const Arg& a = args[static_cast<std::size_t>(argNum)];
      a.print(p, a.value, verb);
      ++argNum;
    }
  }

  // Extra arguments are listed only when no "[n]" appeared, since reordering may leave some
  // unused: Sprintf("%d", 1, 2) gives "1%!(EXTRA int=2)".
  if (!reordered && argNum < numArgs) {
    p.f = Flags{};
    p.buf += "%!(EXTRA ";
    for (int k = argNum; k < numArgs; ++k) {
      const Arg& a = args[static_cast<std::size_t>(k)];
      if (k > argNum) p.buf += ", ";
      std::string name;
      a.typeName(name);
      if (name.empty()) {
        p.buf += "<nil>";
      } else {
        p.buf += name;
        p.buf += '=';
        a.print(p, a.value, 'v');
      }
    }
    p.buf += ')';
  }
  return std::move(p.buf);
}

}  // namespace detail
}  // namespace hb::log
