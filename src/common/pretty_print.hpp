// Human-readable rendering of records for log lines, e.g. "EC2 identity: ...".
//
// C++ has no reflection, so a record opts in by naming itself and its fields:
//
//   struct AWSHostInfo {
//     static constexpr std::string_view kTypeName = "host.AWSHostInfo";
//     std::string InstanceID, Region;
//     template <class V> void Describe(V& v) const {
//       v("InstanceID", InstanceID);
//       v("Region", Region);
//     }
//     std::string String() const;  // optional text form, used with stringer
//   };
//
// Rendering by kind (opening "{" and separator ", " on one line; with multi
// "{" + line feed + indent and "," + line feed + indent, the indent growing by
// two spaces per nesting level):
//   record   kTypeName{Field: value, ...}, or kTypeName{"text form"}
//   map      map[K]V{"key": value, ...}, keys in ascending order of their text
//   list     []E{value, ...}
//   pointer  nil, or & followed by the target (raw, shared_ptr, unique_ptr,
//            std::optional)
//   scalar   texts quoted with Go-style escapes, numbers and bools plain
// Maps and lists cannot be absent in C++; a std::optional around one models
// the absent collection and renders as map[K]V(nil) / []E(nil).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace hb::common {

namespace pretty_detail {

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class E>
struct IsSmartPtr<std::shared_ptr<E>> : std::true_type {};
template <class E, class D>
struct IsSmartPtr<std::unique_ptr<E, D>> : std::true_type {};

template <class T>
concept Text = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
               std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
               (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
concept Collection = IsMap<T>::value || IsVector<T>::value;

// Accepts any field, to test whether a type has a usable Describe.
struct FieldProbe {
  template <class F>
  void operator()(std::string_view, const F&) {}
};

template <class T>
concept Record = requires(const T& t, FieldProbe& probe) {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  t.Describe(probe);
};

template <class T>
concept HasTextForm = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Text<T>) {
    return "string";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (Collection<typename T::value_type>) {
      return TypeName<typename T::value_type>();
    } else {
      return "*" + TypeName<typename T::value_type>();
    }
  } else if constexpr (IsSmartPtr<T>::value) {
    return "*" + TypeName<typename T::element_type>();
  } else if constexpr (std::is_pointer_v<T>) {
    return "*" + TypeName<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else if constexpr (Record<T>) {
    return std::string(T::kTypeName);
  } else {
    static_assert(kUnsupported<T>, "prettyPrint: type has no rendering; add kTypeName and Describe");
  }
}

struct Level {
  bool multi;
  bool stringer;
  std::string indent;  // indent of this level's own lines

  std::string Opening() const { return multi ? "{\n" + Inner() : "{"; }
  std::string Separator() const { return multi ? ",\n" + Inner() : ", "; }
  // Nested values start their lines two spaces further in.
  std::string Inner() const { return indent + "  "; }
  Level Nested() const { return multi ? Level{multi, stringer, Inner()} : *this; }
};

template <class T>
void Render(std::string& out, const Level& lv, const T& v);

// A map key as text: texts as they are, other keys in their usual notation.
template <class K>
std::string KeyText(const K& k) {
  if constexpr (Text<K>) {
    return std::string(k);
  } else {
    std::string s;
    Render(s, Level{false, false, ""}, k);
    return s;
  }
}

template <class T>
void Render(std::string& out, const Level& lv, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Text<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        out += "nil";
        return;
      }
    }
    text::AppendQuote(out, std::string_view(v));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      out += std::to_string(static_cast<long long>(v));
    } else {
      out += std::to_string(static_cast<unsigned long long>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, float>) {
      text::AppendFloat(out, v, text::FloatLayout::Pretty);
    } else {
      text::AppendFloat(out, static_cast<double>(v), text::FloatLayout::Pretty);
    }
  } else if constexpr (IsMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, val] : v) entries.emplace_back(KeyText(k), &val);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const Level inner = lv.Nested();
    out += TypeName<T>();
    out += lv.Opening();
    bool first = true;
    for (const auto& [key, val] : entries) {
      if (!first) out += lv.Separator();
      first = false;
      out += '"';
      out += key;
      out += "\": ";
      Render(out, inner, *val);
    }
    out += '}';
  } else if constexpr (IsVector<T>::value) {
    const Level inner = lv.Nested();
    out += TypeName<T>();
    out += lv.Opening();
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += lv.Separator();
      first = false;
      Render(out, inner, static_cast<const typename T::value_type&>(e));
    }
    out += '}';
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      if constexpr (Collection<typename T::value_type>) {
        out += TypeName<T>();
        out += "(nil)";
      } else {
        out += "nil";
      }
      return;
    }
    if constexpr (!Collection<typename T::value_type>) out += '&';
    Render(out, lv, *v);
  } else if constexpr (IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    if (v == nullptr) {
      out += "nil";
      return;
    }
    out += '&';
    Render(out, lv, *v);
  } else if constexpr (Record<T>) {
    out += T::kTypeName;
    out += lv.Opening();
    bool rendered = false;
    if constexpr (HasTextForm<T>) {
      if (lv.stringer) {
        std::string form = v.String();
        if (!lv.multi) std::replace(form.begin(), form.end(), '\n', ' ');
        text::AppendQuote(out, form);
        rendered = true;
      }
    }
    if (!rendered) {
      const Level inner = lv.Nested();
      bool first = true;
      auto field = [&](std::string_view name, const auto& value) {
        if (!first) out += lv.Separator();
        first = false;
        out += name;
        out += ": ";
        Render(out, inner, value);
      };
      v.Describe(field);
    }
    out += '}';
  } else {
    static_assert(kUnsupported<T>, "prettyPrint: type has no rendering; add kTypeName and Describe");
  }
}

}  // namespace pretty_detail

// Renders value for a log line; multi spreads collections and records over
// several lines, starting nested lines at indent plus two spaces per level;
// stringer uses a record's String() instead of its fields when it has one.
template <class T>
std::string prettyPrint(bool multi, bool stringer, const std::string& indent, const T& value) {
  std::string out;
  pretty_detail::Render(out, pretty_detail::Level{multi, stringer, indent}, value);
  return out;
}

}  // namespace hb::common
