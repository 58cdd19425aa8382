// Go-style message building: Sprint, Sprintln and Sprintf over typed values.
//
// The renderings follow Go's fmt package, because log lines, event texts and
// error messages of the agent are compared with those of the other agents of
// the service. Values are passed as typed references (no C varargs); the
// engine itself works on type-erased arguments so that it is compiled once.
//
// Text forms by type:
//   bool                     true / false
//   integers (any width)     decimal; %x %X %o %O %b %c %q %U as in Go
//   char, char8/16/32_t      the character for %v and %s, its code for %d %x ...;
//                            Sprint treats them as texts (no space beside them)
//   float, double            Go's shortest %g form for %v (1, 0.5, 1e+06, NaN, +Inf)
//   strings, char arrays     the text; %q quotes it Go-style
//   std::optional, pointers  "<nil>" when empty; a pointer to a value with
//                            String() shows that text, other pointers an address
//   ranges (vector, set ...) "[a b c]"
//   maps                     "map[k1:v1 k2:v2]", keys in ascending order
//   pair, tuple              "{a b}"
//   std::chrono::duration    Go's duration text ("1.5s", "5m0s", "1µs");
//                            integer verbs print nanoseconds
//   String() const member    that text (hb::Error, ...); GoString() for %#v
//   enums                    to_string(value) found by argument-dependent
//                            lookup when there is one, else the number
//   std::error_code          its message; std::exception: what()
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace hb::log {

// Go's text form of a duration: "1h2m3.5s", "100ms", "1µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

namespace detail {

// Flags, width and precision of the verb being formatted.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plusV = false;   // %+v
  bool sharpV = false;  // %#v
  bool widPresent = false;
  bool precPresent = false;
  int wid = 0;
  int prec = 0;
};

class Printer;

// One value with its type erased.
struct Arg {
  const void* value;
  void (*print)(Printer&, const void*, char32_t verb);
  void (*typeName)(std::string&);
  bool (*asInt)(const void*, long long&);  // for '*' widths and precisions
  bool isString;                           // Sprint puts no space next to texts
};

// The formatting engine: one verb at a time into buf.
class Printer {
 public:
  std::string buf;
  Flags f;

  void Write(std::string_view s) { buf.append(s); }
  void WriteByte(char c) { buf.push_back(c); }

  // The Fmt functions return false for a verb that does not apply to the
  // value; the caller then reports the mismatch with BadVerb.
  void Pad(std::string_view s);  // width and "-"/"0" flags, counted in runes
  bool FmtBool(bool v, char32_t verb);
  bool FmtInteger(std::uint64_t v, bool isSigned, char32_t verb);
  bool FmtChar(char32_t c, bool rawByte, char32_t verb);
  bool FmtFloat(double v, int bits, char32_t verb);
  bool FmtString(std::string_view s, char32_t verb);
  bool FmtPointer(const void* p, const Arg& arg, char32_t verb);
  void FmtNil(char32_t verb);
  void FmtTypeName(const Arg& arg);
  void BadVerb(char32_t verb, const Arg& arg);
  void BadVerbNil(char32_t verb);
  void StringMethodFailed(char32_t verb, const char* method, const char* what);
};

std::string Demangle(const char* mangled);
std::string SprintArgs(std::span<const Arg> args);
std::string SprintlnArgs(std::span<const Arg> args);
std::string SprintfArgs(std::string_view format, std::span<const Arg> args);

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T, template <class...> class Tmpl>
inline constexpr bool kIsSpecialization = false;
template <template <class...> class Tmpl, class... As>
inline constexpr bool kIsSpecialization<Tmpl<As...>, Tmpl> = true;

template <class T>
inline constexpr bool kIsSpan = false;
template <class E, std::size_t N>
inline constexpr bool kIsSpan<std::span<E, N>> = true;

template <class T>
inline constexpr bool kIsStdArray = false;
template <class E, std::size_t N>
inline constexpr bool kIsStdArray<std::array<E, N>> = true;

template <class T>
concept CharType = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
                   std::same_as<T, char16_t> || std::same_as<T, char32_t>;
template <class T>
concept IntType = std::integral<T> && !std::same_as<T, bool> && !CharType<T>;
template <class T>
concept CharArray = std::is_array_v<T> && std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>;
template <class T>
concept StringLike = std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                     std::same_as<T, const char*> || std::same_as<T, char*> || CharArray<T> ||
                     std::same_as<T, std::filesystem::path>;
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasGoString = requires(const T& v) {
  { v.GoString() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(const T& v) {
  { to_string(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept ErrorCode = std::same_as<T, std::error_code> || std::same_as<T, std::error_condition>;
template <class T>
concept Exception = std::derived_from<T, std::exception>;
// A value whose text form comes from a method; Go's Stringer and error.
template <class T>
concept Textual = HasString<T> || NamedEnum<T> || ErrorCode<T> || Exception<T>;
template <class T>
concept Duration = kIsSpecialization<T, std::chrono::duration>;
template <class T>
concept Optional = kIsSpecialization<T, std::optional>;
template <class T>
concept SmartPointer = kIsSpecialization<T, std::unique_ptr> || kIsSpecialization<T, std::shared_ptr>;
template <class T>
concept RawPointer = std::is_pointer_v<T> && !StringLike<T>;
template <class T>
concept MapLike = std::ranges::input_range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept ListLike = std::ranges::input_range<T> && !MapLike<T> && !StringLike<T>;
template <class T>
concept TupleLike = kIsSpecialization<T, std::pair> || kIsSpecialization<T, std::tuple>;

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb);
template <class T>
void AppendTypeName(std::string& out);
template <class T>
Arg MakeArg(const T& v);

template <class T>
std::string_view StringOf(const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    return v;
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    return v.native();
  } else if constexpr (CharArray<T>) {
    return std::string_view(v, strnlen(v, std::extent_v<T>));
  } else {
    return std::string_view(v);  // non-null char pointer
  }
}

template <class T>
std::string TextOf(const T& v) {
  if constexpr (HasString<T>) {
    return std::string(v.String());
  } else if constexpr (NamedEnum<T>) {
    return std::string(to_string(v));
  } else if constexpr (ErrorCode<T>) {
    return v.message();
  } else {
    return v.what();
  }
}

// Go's handleMethods: %#v asks GoString(); the string verbs ask the text form.
// A method that throws is reported in place of the value, as Go reports panics.
template <class T>
bool PrintByMethods(Printer& p, const T& v, char32_t verb) {
  if (p.f.sharpV) {
    if constexpr (HasGoString<T>) {
      p.FmtString(std::string(v.GoString()), 's');
      return true;
    }
    return false;
  }
  if constexpr (Textual<T>) {
    if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
      std::string text;
      try {
        text = TextOf(v);
      } catch (const std::exception& e) {
        p.StringMethodFailed(verb, HasString<T> ? "String" : "Error", e.what());
        return true;
      } catch (...) {
        p.StringMethodFailed(verb, HasString<T> ? "String" : "Error", "unknown exception");
        return true;
      }
      p.FmtString(text, verb);
      return true;
    }
  }
  return false;
}

template <class T>
const void* AddressOf(const T& v) {
  if constexpr (SmartPointer<T>) {
    return static_cast<const void*>(v.get());
  } else if constexpr (std::is_function_v<std::remove_pointer_t<T>>) {
    return reinterpret_cast<const void*>(v);
  } else {
    return static_cast<const void*>(v);
  }
}

template <class R>
void PrintList(Printer& p, const R& r, char32_t verb) {
  using Elem = std::ranges::range_value_t<R>;
  if (p.f.sharpV) {
    std::string name;
    AppendTypeName<R>(name);
    p.Write(name);
    p.WriteByte('{');
  } else {
    p.WriteByte('[');
  }
  bool first = true;
  for (auto&& e : r) {
    if (!first) p.Write(p.f.sharpV ? ", " : " ");
    first = false;
    const Elem& ev = e;  // converts proxies such as vector<bool>'s
    PrintValue(p, ev, verb);
  }
  p.WriteByte(p.f.sharpV ? '}' : ']');
}

template <class M>
void PrintMap(Printer& p, const M& m, char32_t verb) {
  using Entry = std::ranges::range_value_t<M>;
  std::vector<const Entry*> entries;
  for (const auto& e : m) entries.push_back(&e);
  // Go prints maps in key order; ordered containers already are.
  if constexpr (!requires { typename M::key_compare; }) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return a->first < b->first; });
  }
  if (p.f.sharpV) {
    std::string name;
    AppendTypeName<M>(name);
    p.Write(name);
    p.WriteByte('{');
  } else {
    p.Write("map[");
  }
  bool first = true;
  for (const Entry* e : entries) {
    if (!first) p.Write(p.f.sharpV ? ", " : " ");
    first = false;
    PrintValue(p, e->first, verb);
    p.WriteByte(':');
    PrintValue(p, e->second, verb);
  }
  p.WriteByte(p.f.sharpV ? '}' : ']');
}

template <class T>
void PrintTuple(Printer& p, const T& t, char32_t verb) {
  if (p.f.sharpV) {
    std::string name;
    AppendTypeName<T>(name);
    p.Write(name);
  }
  p.WriteByte('{');
  std::apply(
      [&](const auto&... elems) {
        [[maybe_unused]] bool first = true;
        ((p.Write(first ? "" : (p.f.sharpV ? ", " : " ")), first = false, PrintValue(p, elems, verb)), ...);
      },
      t);
  p.WriteByte('}');
}

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb) {
  if (verb == 'T') {
    p.FmtTypeName(MakeArg(v));
    return;
  }
  if constexpr (std::same_as<T, std::nullptr_t>) {
    p.FmtNil(verb);
  } else if constexpr (std::same_as<T, bool>) {
    if (verb == 'p' || !p.FmtBool(v, verb)) p.BadVerb(verb, MakeArg(v));
  } else if constexpr (CharType<T>) {
    const auto code = static_cast<char32_t>(static_cast<std::make_unsigned_t<T>>(v));
    if (verb == 'p' || !p.FmtChar(code, sizeof(T) == 1, verb)) p.BadVerb(verb, MakeArg(v));
  } else if constexpr (IntType<T>) {
    const auto bits = static_cast<std::uint64_t>(static_cast<long long>(v));
    if (verb == 'p' || !p.FmtInteger(bits, std::is_signed_v<T>, verb)) p.BadVerb(verb, MakeArg(v));
  } else if constexpr (std::floating_point<T>) {
    const int bits = sizeof(T) == sizeof(float) ? 32 : 64;
    if (verb == 'p' || !p.FmtFloat(static_cast<double>(v), bits, verb)) p.BadVerb(verb, MakeArg(v));
  } else if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return p.FmtNil(verb);
    }
    if (verb == 'p' || !p.FmtString(StringOf(v), verb)) p.BadVerb(verb, MakeArg(v));
  } else if constexpr (RawPointer<T> || SmartPointer<T>) {
    using Pointee = std::remove_cv_t<typename std::pointer_traits<T>::element_type>;
    if constexpr (std::is_class_v<Pointee> && Textual<Pointee>) {
      // Methods of the pointed-to value apply through the pointer, as in Go.
      if (verb != 'p' && v != nullptr && !p.f.sharpV && PrintByMethods(p, *v, verb)) return;
    }
    if (v == nullptr && verb == 'v' && !p.f.sharpV) return p.FmtNil(verb);
    if (!p.FmtPointer(AddressOf(v), MakeArg(v), verb)) p.BadVerb(verb, MakeArg(v));
  } else {
    if (verb == 'p') return p.BadVerb(verb, MakeArg(v));
    if (PrintByMethods(p, v, verb)) return;
    if constexpr (std::is_enum_v<T>) {
      using U = std::underlying_type_t<T>;
      PrintValue(p, static_cast<std::conditional_t<CharType<U>, int, U>>(v), verb);
    } else if constexpr (Duration<T>) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
      if (verb == 'v' && !p.f.sharpV) {
        p.FmtString(FormatDuration(std::chrono::nanoseconds(ns)), 's');
      } else if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        p.FmtString(FormatDuration(std::chrono::nanoseconds(ns)), verb);
      } else {
        if (!p.FmtInteger(static_cast<std::uint64_t>(ns), true, verb)) p.BadVerb(verb, MakeArg(v));
      }
    } else if constexpr (Optional<T>) {
      if (!v.has_value()) return p.FmtNil(verb);
      PrintValue(p, *v, verb);
    } else if constexpr (MapLike<T>) {
      PrintMap(p, v, verb);
    } else if constexpr (ListLike<T>) {
      PrintList(p, v, verb);
    } else if constexpr (TupleLike<T>) {
      PrintTuple(p, v, verb);
    } else if constexpr (Textual<T>) {
      // %#v without GoString, or a verb that is not for texts.
      if (p.f.sharpV) {
        p.FmtString(TextOf(v), 's');
      } else {
        p.BadVerb(verb, MakeArg(v));
      }
    } else {
      static_assert(kAlwaysFalse<T>,
                    "hb::log: this type has no text form; give it a member std::string String() const");
    }
  }
}

// Type names as Go would spell them where Go has an equivalent.
template <class T>
void AppendTypeName(std::string& out) {
  if constexpr (std::same_as<T, bool>) {
    out += "bool";
  } else if constexpr (std::same_as<T, char>) {
    out += "char";
  } else if constexpr (std::same_as<T, wchar_t>) {
    out += "wchar_t";
  } else if constexpr (std::same_as<T, char8_t>) {
    out += "char8_t";
  } else if constexpr (std::same_as<T, char16_t>) {
    out += "char16_t";
  } else if constexpr (std::same_as<T, char32_t>) {
    out += "char32_t";
  } else if constexpr (std::same_as<T, int>) {
    out += "int";
  } else if constexpr (std::same_as<T, unsigned>) {
    out += "uint";
  } else if constexpr (IntType<T>) {
    out += std::is_signed_v<T> ? "int" : "uint";
    out += std::to_string(sizeof(T) * 8);
  } else if constexpr (std::same_as<T, float>) {
    out += "float32";
  } else if constexpr (std::same_as<T, double>) {
    out += "float64";
  } else if constexpr (StringLike<T>) {
    out += "string";
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    // Go's untyped nil has no type name; the printer writes "<nil>".
  } else if constexpr (Duration<T>) {
    out += "time.Duration";
  } else if constexpr (RawPointer<T>) {
    out += '*';
    AppendTypeName<std::remove_cv_t<std::remove_pointer_t<T>>>(out);
  } else if constexpr (SmartPointer<T>) {
    out += '*';
    AppendTypeName<std::remove_cv_t<typename T::element_type>>(out);
  } else if constexpr (Optional<T>) {
    out += '*';
    AppendTypeName<std::remove_cv_t<typename T::value_type>>(out);
  } else if constexpr (MapLike<T>) {
    out += "map[";
    AppendTypeName<std::remove_cv_t<typename T::key_type>>(out);
    out += ']';
    AppendTypeName<std::remove_cv_t<typename T::mapped_type>>(out);
  } else if constexpr (std::is_array_v<T>) {
    out += '[' + std::to_string(std::extent_v<T>) + ']';
    AppendTypeName<std::remove_cv_t<std::remove_extent_t<T>>>(out);
  } else if constexpr (kIsStdArray<T>) {
    out += '[' + std::to_string(std::tuple_size_v<T>) + ']';
    AppendTypeName<typename T::value_type>(out);
  } else if constexpr (kIsSpecialization<T, std::vector> || kIsSpan<T>) {
    out += "[]";
    AppendTypeName<std::remove_cv_t<std::ranges::range_value_t<T>>>(out);
  } else {
    out += Demangle(typeid(T).name());
  }
}

template <class T>
void PrintErased(Printer& p, const void* v, char32_t verb) {
  PrintValue(p, *static_cast<const T*>(v), verb);
}

template <class T>
void TypeNameErased(std::string& out) {
  AppendTypeName<T>(out);
}

template <class T>
bool AsIntErased(const void* v, long long& out) {
  if constexpr (IntType<T>) {
    const T x = *static_cast<const T*>(v);
    if constexpr (std::is_unsigned_v<T>) {
      if (x > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
    }
    out = static_cast<long long>(x);
    return true;
  } else {
    return false;
  }
}

template <class T>
Arg MakeArg(const T& v) {
  return Arg{static_cast<const void*>(std::addressof(v)), &PrintErased<T>, &TypeNameErased<T>, &AsIntErased<T>,
             StringLike<T> || CharType<T>};
}

}  // namespace detail

// Go's fmt.Sprint: the values' text forms, with a space between two values
// when neither of them is a text.
template <class... Ts>
std::string Sprint(const Ts&... values) {
  const std::array<detail::Arg, sizeof...(Ts)> args{detail::MakeArg(values)...};
  return detail::SprintArgs(args);
}

// Go's fmt.Sprintln: the values' text forms joined by single spaces, then "\n".
template <class... Ts>
std::string Sprintln(const Ts&... values) {
  const std::array<detail::Arg, sizeof...(Ts)> args{detail::MakeArg(values)...};
  return detail::SprintlnArgs(args);
}

// Go's fmt.Sprintf. Mismatched verbs and arguments are rendered in the text
// the way Go does ("%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int=5)").
template <class... Ts>
std::string Sprintf(std::string_view format, const Ts&... values) {
  const std::array<detail::Arg, sizeof...(Ts)> args{detail::MakeArg(values)...};
  return detail::SprintfArgs(format, args);
}

}  // namespace hb::log
