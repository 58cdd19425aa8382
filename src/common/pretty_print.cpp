/*
 * Produces text forms for display. QuoteText writes a double-quoted literal that keeps printable
 * ASCII and valid printable UTF-8 as they are and escapes everything else. FormatFloat chooses
 * fixed or scientific notation from the value's decimal exponent, using to_chars for the digits.
 */
#include "common/pretty_print.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace hb::common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0f]);
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  // Only lead bytes 0xc2 to 0xf4 are accepted: 0xc0 and 0xc1 could only start overlong two-byte
  // forms, and 0xf5 and up would exceed U+10FFFF.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, min = 0x80, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, min = 0x800, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong encodings (a value below the length's minimum, such as e0 80 80 for U+0000),
  // values beyond U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Other C0 controls and DEL have no short escape, so 0x01 becomes \x01.
          if (c < 0x20 || c == 0x7f) {
            appendByteEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      // An invalid byte is escaped on its own and decoding resumes at the next byte, so one bad
      // byte does not hide the valid text after it.
      appendByteEscape(out, c);
      ++i;
    } else if (cp < 0xa0) {  // C1 control characters
      out += "\\u00";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 0x0f]);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
  return out;
}

namespace {

template <class F>
std::string formatFloat(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  // Reads the decimal exponent from the shortest scientific form, so "1.5e-05" gives -5.
  const int exp = std::atoi(std::string(text.substr(text.find('e') + 1)).c_str());
  // Exponents below -4, or 21 and up, stay scientific: 1e-05 prints "1e-05", 0.0001 prints
  // "0.0001" and 1e21 prints "1e+21".
  if (exp < -4 || exp >= 21) return std::string(text);
  // Without a precision, fixed to_chars also gives the shortest digits that read back as v.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string FormatFloat(double v) { return formatFloat(v); }
std::string FormatFloat32(float v) { return formatFloat(v); }

}  // namespace hb::common
