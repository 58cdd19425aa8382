// Small text tools for the kernel's files, made for the per-tick hot path:
// nothing here allocates unless it builds an error.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace hb::collectors {

// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without leading and trailing white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The whitespace-separated fields of a line, taken one at a time.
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

enum class NumError { None, Syntax, Range };

// A finite decimal number in s as a whole ("12", "-0.5", "+3", "1e3").
// Underflow gives 0 or a tiny value; overflow, infinities and NaN are refused
// because whatever we parse ends up in a metric.
NumError ParseFloat(std::string_view s, double& out);

// The error text for a refused number, e.g.
//   strconv.ParseFloat: parsing "abc": invalid syntax
// worded as the service's other agents word it, so their logs read alike.
hb::Error FloatError(std::string_view s, NumError e);

// A signed decimal integer in s as a whole that fits 64 bits ("7", "+7", "-1").
bool IsDecimalInt(std::string_view s);

}  // namespace hb::collectors
