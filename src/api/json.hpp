// JSON as the service expects it. Every body the API client sends is written
// by Marshal, which produces the same text as the service's own encoder:
// object keys in ascending byte order, "<", ">" and "&" (and U+2028, U+2029)
// escaped as \u sequences, invalid UTF-8 replaced by U+FFFD, floats in the
// shortest form (100, 0.5, 1e+21, 1e-7). Records describe their fields once
// with Put/Take, which know the per-field options (omitted when empty, quoted
// decimal, base64 bytes, raw JSON text).
#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/error.hpp"

namespace hb::api::json {

using Json = nlohmann::json;

// The encoded text, or the reason a value cannot be encoded (NaN, infinities,
// malformed raw JSON).
std::pair<std::string, Error> Marshal(const Json& value);

// A value that Marshal writes as the given JSON text, compacted. The text must
// be valid JSON, or Marshal fails.
Json RawJSON(std::string_view text);

// Thrown by the decoding helpers; its message is the error text.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON value from the front of `text`; anything after it is
// ignored. `eof` is set when the text holds nothing but white space.
struct Parsed {
  Json value;
  Error err;
  bool eof = false;
};
Parsed ParseOne(std::string_view text);

// Field options of a record.
enum Opt : unsigned {
  kPlain = 0,
  kOmitEmpty = 1,  // left out when zero, empty or absent
  kQuoted = 2,     // an integer written as a decimal text: "123"
  kBase64 = 4,     // a byte string written as base64 text
  kRaw = 8,        // a text holding JSON, inserted as it is
};

namespace detail {

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsMap = false;
template <class T>
inline constexpr bool kIsMap<std::map<std::string, T>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

std::string KindOf(const Json& j);
[[noreturn]] void TypeMismatch(const Json& j, std::string_view field, std::string_view type);
// Exact key first, then one that differs only in ASCII case.
const Json* FindKey(const Json& obj, std::string_view key);

template <class T>
std::string TypeName() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::integral<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::floating_point<T>) {
    return "float64";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (kIsVector<T>) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, Json>) {
    return v.is_null();
  } else if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never left out
  }
}

}  // namespace detail

// Builds the JSON value of a field value; records through their to_json.
template <class T>
Json Encode(const T& v) {
  if constexpr (detail::kIsOptional<T>) {
    return v ? Encode(*v) : Json(nullptr);
  } else if constexpr (detail::kIsVector<T>) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Encode(e));
    return out;
  } else if constexpr (detail::kIsMap<T>) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = Encode(e);
    return out;
  } else {
    return Json(v);
  }
}

// Reads a JSON value into `out` by the decoding rules of the service's
// encoder: null leaves scalars and records alone and clears lists, maps and
// optionals; a record keeps the fields its object does not mention; a map
// keeps its other entries; numbers must fit the target type.
template <class T>
void Decode(const Json& j, T& out, std::string_view field = {}) {
  if constexpr (std::same_as<T, Json>) {
    out = j;
  } else if (j.is_null()) {
    if constexpr (detail::kIsVector<T> || detail::kIsMap<T>) {
      out.clear();
    } else if constexpr (detail::kIsOptional<T>) {
      out.reset();
    }
  } else if constexpr (std::same_as<T, bool>) {
    if (!j.is_boolean()) detail::TypeMismatch(j, field, "bool");
    out = j.get<bool>();
  } else if constexpr (std::integral<T>) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        detail::TypeMismatch(j, field, detail::TypeName<T>());
      }
      out = static_cast<T>(v);
    } else if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) detail::TypeMismatch(j, field, detail::TypeName<T>());
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          detail::TypeMismatch(j, field, detail::TypeName<T>());
        }
      }
      out = static_cast<T>(v);
    } else {
      detail::TypeMismatch(j, field, detail::TypeName<T>());
    }
  } else if constexpr (std::floating_point<T>) {
    if (!j.is_number()) detail::TypeMismatch(j, field, "float64");
    out = j.get<T>();
  } else if constexpr (std::same_as<T, std::string>) {
    if (!j.is_string()) detail::TypeMismatch(j, field, "string");
    out = j.get_ref<const std::string&>();
  } else if constexpr (detail::kIsVector<T>) {
    if (!j.is_array()) detail::TypeMismatch(j, field, detail::TypeName<T>());
    out.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) Decode(j[i], out[i], field);
  } else if constexpr (detail::kIsMap<T>) {
    if (!j.is_object()) detail::TypeMismatch(j, field, detail::TypeName<T>());
    for (const auto& [k, v] : j.items()) {
      typename T::mapped_type e{};
      Decode(v, e, field);
      out[k] = std::move(e);
    }
  } else if constexpr (detail::kIsOptional<T>) {
    if (!out) out.emplace();
    Decode(j, *out, field);
  } else {
    if (!j.is_object()) detail::TypeMismatch(j, field, "object");
    from_json(j, out);
  }
}

// Writes one field of a record into the object `obj`.
template <class T>
void Put(Json& obj, const char* key, const T& v, unsigned opts = kPlain) {
  if ((opts & kOmitEmpty) && detail::IsEmpty(v)) return;
  if constexpr (std::integral<T>) {
    if (opts & kQuoted) {
      obj[key] = std::to_string(v);
      return;
    }
  }
  if constexpr (std::same_as<T, std::string>) {
    if (opts & kBase64) {
      obj[key] = common::Base64Encode(v);
      return;
    }
    if (opts & kRaw) {
      obj[key] = RawJSON(v);
      return;
    }
  }
  obj[key] = Encode(v);
}

// Reads one field of a record from the object `obj`; an absent key leaves
// the field as it is.
template <class T>
void Take(const Json& obj, const char* key, T& v, unsigned opts = kPlain) {
  const Json* j = detail::FindKey(obj, key);
  if (j == nullptr) return;
  if constexpr (std::integral<T> && !std::same_as<T, bool>) {
    if (opts & kQuoted) {
      if (j->is_null()) return;
      if (!j->is_string()) {
        throw DecodeError(std::string("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into field \"") +
                          key + "\"");
      }
      const std::string& s = j->get_ref<const std::string&>();
      T parsed{};
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
      if (ec != std::errc() || end != s.data() + s.size()) {
        throw DecodeError(std::string("json: invalid use of ,string struct tag, trying to unmarshal \"") + s +
                          "\" into field \"" + key + "\"");
      }
      v = parsed;
      return;
    }
  }
  if constexpr (std::same_as<T, std::string>) {
    if (opts & kBase64) {
      if (j->is_null()) {
        v.clear();
        return;
      }
      if (!j->is_string()) detail::TypeMismatch(*j, key, "[]uint8");
      auto [bytes, err] = common::Base64Decode(j->get_ref<const std::string&>());
      if (err) throw DecodeError(err.Text());
      v = std::move(bytes);
      return;
    }
    if (opts & kRaw) {
      auto [text, err] = Marshal(*j);
      if (err) throw DecodeError(err.Text());
      v = std::move(text);
      return;
    }
  }
  Decode(*j, v, key);
}

}  // namespace hb::api::json
