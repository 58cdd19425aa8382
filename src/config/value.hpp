// Value objects: what an option is bound to. A value object sets itself from
// a text, renders itself as text and says whether it is a boolean (a boolean
// needs no argument on the command line).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "config/strconv.hpp"

namespace hb::config {

class Value {
 public:
  virtual ~Value() = default;
  // Sets the value from a text; the error's text is the message shown to the
  // user (the option's name is added by the caller where it belongs).
  virtual hb::Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsBool() const { return false; }
};

// The program's version: a text whose text form is the text itself.
struct Version {
  Version() = default;
  Version(std::string t) : text(std::move(t)) {}
  Version(const char* t) : text(t) {}
  std::string String() const { return text; }
  bool operator==(const Version&) const = default;
  std::string text;
};

// A list of texts, set from a comma-separated text.
class StringSlice : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  // Keeps the non-empty pieces, untrimmed. The list is replaced even when no
  // piece is left, and then the setting fails with "empty list".
  hb::Error Set(const std::string& text) override;
  std::string String() const override;

  const std::vector<std::string>& Items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::string& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::string> items_;
};

// One of a fixed set of texts, each mapped to an integer.
class StringChoose : public Value {
 public:
  // Throws std::logic_error when def is not one of the choices: that is a
  // mistake in the program, not in its input.
  StringChoose(std::map<std::string, int> choices, std::string def);

  // Anything but one of the choices fails with "value not allowed" and keeps
  // the current choice.
  hb::Error Set(const std::string& text) override;
  std::string String() const override { return choice_; }
  int Int() const { return choices_.at(choice_); }
  bool Is(const std::string& text) const { return choice_ == text; }

 private:
  std::map<std::string, int> choices_;
  std::string choice_;
};

// A named preset: selecting a choice implies a list of other settings,
// written "name=value" ("name" alone means "name=true"). Implied settings rank
// just below the source that selected the bundle.
class Bundle : public Value {
 public:
  explicit Bundle(std::map<std::string, std::vector<std::string>> choices) : choices_(std::move(choices)) {}

  // Fails with "invalid bundle value " and the text for an unknown choice.
  hb::Error Set(const std::string& text) override;
  std::string String() const override { return selected_; }

  bool HasChoice(const std::string& text) const { return choices_.contains(text); }
  bool Selected() const { return !selected_.empty(); }
  // The settings of the selected choice; nothing when none is selected.
  std::map<std::string, std::string> Implied() const;

 private:
  std::map<std::string, std::vector<std::string>> choices_;
  std::string selected_;
};

// Built-in value types binding a program's variable. A failed Set leaves the
// variable as it was.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  hb::Error Set(const std::string& text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

// Signed or unsigned integers, and enumerations stored as one of them.
template <class T>
class IntValue : public Value {
 public:
  using Rep = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
  static_assert(std::is_integral_v<Rep> && !std::is_same_v<Rep, bool>);

  explicit IntValue(T* p) : p_(p) {}
  hb::Error Set(const std::string& text) override {
    constexpr int bits = std::numeric_limits<Rep>::digits + (std::is_signed_v<Rep> ? 1 : 0);
    if constexpr (std::is_signed_v<Rep>) {
      std::int64_t v = 0;
      if (hb::Error err = ParseInt(text, bits, v)) return err;
      *p_ = static_cast<T>(static_cast<Rep>(v));
    } else {
      std::uint64_t v = 0;
      if (hb::Error err = ParseUint(text, bits, v)) return err;
      *p_ = static_cast<T>(static_cast<Rep>(v));
    }
    return {};
  }
  std::string String() const override { return std::to_string(static_cast<Rep>(*p_)); }

 private:
  T* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  hb::Error Set(const std::string& text) override;
  std::string String() const override { return FormatFloat(*p_); }

 private:
  double* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  hb::Error Set(const std::string& text) override {
    *p_ = text;
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class VersionValue : public Value {
 public:
  explicit VersionValue(Version* p) : p_(p) {}
  hb::Error Set(const std::string& text) override {
    p_->text = text;
    return {};
  }
  std::string String() const override { return p_->text; }

 private:
  Version* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  hb::Error Set(const std::string& text) override;
  std::string String() const override { return FormatDuration(*p_); }

 private:
  std::chrono::nanoseconds* p_;
};

namespace detail {

// The integer widths an option can hold: int, unsigned and the 64-bit ones.
template <class T>
concept OptionInteger = std::same_as<T, int> || std::same_as<T, unsigned> || std::same_as<T, long> ||
                        std::same_as<T, unsigned long> || std::same_as<T, long long> ||
                        std::same_as<T, unsigned long long>;

template <class T>
concept OptionEnum = std::is_enum_v<T> && OptionInteger<std::underlying_type_t<T>>;

// The value object binding *p, or null when options cannot hold a T.
template <class T>
std::shared_ptr<Value> BindVariable(T* p) {
  if (p == nullptr) return nullptr;
  if constexpr (std::derived_from<T, Value> && !std::is_const_v<T>) {
    return std::shared_ptr<Value>(std::shared_ptr<Value>(), p);  // the program owns it
  } else if constexpr (std::same_as<T, bool>) {
    return std::make_shared<BoolValue>(p);
  } else if constexpr (OptionInteger<T> || OptionEnum<T>) {
    return std::make_shared<IntValue<T>>(p);
  } else if constexpr (std::same_as<T, double>) {
    return std::make_shared<FloatValue>(p);
  } else if constexpr (std::same_as<T, std::string>) {
    return std::make_shared<StringValue>(p);
  } else if constexpr (std::same_as<T, Version>) {
    return std::make_shared<VersionValue>(p);
  } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
    return std::make_shared<DurationValue>(p);
  } else {
    return nullptr;
  }
}

}  // namespace detail

// A pointer to a variable of any type, as a declaration table holds it.
// Whether options can hold that type is decided when the option is declared.
class VarPtr {
 public:
  VarPtr() = default;
  template <class T>
  VarPtr(T* p) : bind_([p] { return detail::BindVariable(p); }) {}  // NOLINT: implicit on purpose

  // The value object for the variable; null for an unsupported type.
  std::shared_ptr<Value> Bind() const { return bind_ ? bind_() : nullptr; }

 private:
  std::function<std::shared_ptr<Value>()> bind_;
};

}  // namespace hb::config
