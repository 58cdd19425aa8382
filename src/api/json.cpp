/*
 * Serialises JSON values into compact text and parses the first JSON value of a text. Strings
 * escape quotes, backslashes, control characters, '<', '>', '&', U+2028 and U+2029, and replace
 * undecodable UTF-8 with U+FFFD. Values made by RawJSON are binary values with a marker subtype
 * and are copied in as text after validation; other binary values become base64 strings. Encoding
 * faults are thrown as EncodeError inside write and turned into an Error by Marshal. The detail
 * helpers build type-mismatch messages and find object keys ignoring ASCII case.
 */
#include "api/json.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>

#include "common/text.hpp"

namespace hb::api::json {

namespace {

// Marks a binary value as JSON text to be inserted as it is.
constexpr std::uint8_t kRawSubtype = 0x4a;

constexpr char kHex[] = "0123456789abcdef";

class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void writeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// The contents of a string literal, without the quotes.
void writeStringBody(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': writeEscape(out, b); break;
        default:
          if (b < 0x20) {
            writeEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // Bytes from 0x80 up are decoded as UTF-8; i then moves on by the width DecodeRune reports,
    // for invalid input too.
    const text::Rune d = text::DecodeRune(s.substr(i));
    const auto n = static_cast<std::size_t>(d.width);
    if (text::IsInvalidRune(d)) {
      out += "\\ufffd";
    } else if (d.r == 0x2028 || d.r == 0x2029) {
      writeEscape(out, d.r);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  writeStringBody(out, s);
  out += '"';
}

void writeFloat(std::string& out, double v) {
  if (std::isnan(v)) throw EncodeError("json: unsupported value: NaN");
  if (std::isinf(v)) throw EncodeError(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  text::AppendFloat(out, v, text::FloatLayout::Json);
}

// Copies valid JSON text without white space between tokens, escaping inside
// strings what writeStringBody escapes.
void writeRaw(std::string& out, std::string_view raw) {
  // Validating first also ensures a backslash inside a string is never the last byte, so raw[++i]
  // stays in range.
  if (!Json::accept(raw)) throw EncodeError("json: error calling MarshalJSON for raw JSON value: invalid JSON text");
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // White space is dropped only outside strings; the string branch below copies its own white
    // space.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c != '"') {
      out += c;
      continue;
    }
    // A string literal: keep its escapes, escape the HTML characters.
    out += '"';
    for (++i; i < raw.size() && raw[i] != '"'; ++i) {
      const char d = raw[i];
      if (d == '\\') {
        out += d;
        // The escaped character is copied with its backslash, so an escaped quote does not end the
        // string.
        out += raw[++i];
      } else if (d == '<' || d == '>' || d == '&') {
        writeEscape(out, static_cast<unsigned char>(d));
      } else if (static_cast<unsigned char>(d) == 0xe2 && i + 2 < raw.size() &&
                 static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(raw[i + 2]) == 0xa8 || static_cast<unsigned char>(raw[i + 2]) == 0xa9)) {
        // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; the two continuation bytes
        // are skipped after the escape.
        writeEscape(out, static_cast<unsigned char>(raw[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
        i += 2;
      } else {
        out += d;
      }
    }
    out += '"';
  }
}

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: writeFloat(out, v.get<double>()); break;
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // The object's map keeps its keys in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, k);
        out += ':';
        write(out, e);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      // A binary value is raw JSON only when it carries the RawJSON subtype.
      if (!bin.has_subtype() || bin.subtype() != kRawSubtype) {
        // Other byte values are written like byte lists.
        writeString(out, common::Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
      } else {
        writeRaw(out, std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      }
      break;
    }
    case Json::value_t::discarded: throw EncodeError("json: unsupported value: discarded");
  }
}

}  // namespace

std::pair<std::string, Error> Marshal(const Json& value) {
  std::string out;
  try {
    write(out, value);
  } catch (const std::exception& e) {
    // Any exception from write, EncodeError or a library error, gives an empty text and its
    // message.
    return {std::string(), Error(e.what())};
  }
  return {std::move(out), Error()};
}

Json RawJSON(std::string_view text) {
  // The text is not checked here; invalid text fails later, when Marshal reaches writeRaw.
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawSubtype);
}

Parsed ParseOne(std::string_view text) {
  Parsed p;
  // Empty or white-space-only input reports end of input rather than a syntax error, and the value
  // stays as constructed.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    p.eof = true;
    p.err = Error("EOF");
    return p;
  }
  // Stream input stops after the first value instead of requiring the end.
  std::istringstream in{std::string(text)};
  try {
    in >> p.value;
  } catch (const std::exception& e) {
    // A failed parse leaves null rather than a half-read value.
    p.value = nullptr;
    p.err = Error(e.what());
  }
  return p;
}

namespace detail {

std::string KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // Numbers show their encoded text, so 3 gives "number 3"; the Marshal error is ignored here.
      auto [text, err] = Marshal(j);
      return "number " + text;
    }
    default: return "value";
  }
}

// Always throws: a string given for field "id" of type int64 gives json: cannot unmarshal string
// into field "id" of type int64.
void TypeMismatch(const Json& j, std::string_view field, std::string_view type) {
  std::string msg = "json: cannot unmarshal " + KindOf(j) + " into ";
  if (field.empty()) {
    msg += "value";
  } else {
    msg += "field \"";
    msg += field;
    msg += '"';
  }
  msg += " of type ";
  msg += type;
  throw DecodeError(msg);
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins; only then are keys compared ignoring ASCII case.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto e = obj.begin(); e != obj.end(); ++e) {
    const std::string& k = e.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(k[i]) == lower(key[i]);
    }
    // The first case-insensitive match in the object's iteration order is returned, so "hostid"
    // finds "HostID" when no exact "hostid" exists.
    if (same) return &*e;
  }
  return nullptr;
}

}  // namespace detail

}  // namespace hb::api::json
