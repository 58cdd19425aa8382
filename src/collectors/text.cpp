#include "collectors/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "log/format.hpp"

namespace hb::collectors {

namespace {

// Counters in /proc are plain digit runs; up to 19 digits fit in 64 bits,
// and converting that integer rounds exactly as parsing the text would.
bool parseDigits(std::string_view s, double& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t n = 0;
  for (const char c : s) {
    const unsigned d = static_cast<unsigned char>(c) - '0';
    if (d > 9) return false;
    n = n * 10 + d;
  }
  out = static_cast<double>(n);
  return true;
}

}  // namespace

NumError ParseFloat(std::string_view s, double& out) {
  if (parseDigits(s, out)) return NumError::None;
  std::string_view body = s;
  // from_chars takes "-" but not "+".
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return NumError::Syntax;
  }
  if (body.empty()) return NumError::Syntax;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ptr != body.data() + body.size()) return NumError::Syntax;
  if (ec == std::errc::result_out_of_range) {
    // Rare: tell overflow from underflow, which is an ordinary small number.
    const std::string copy(body);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return NumError::Range;
  } else if (ec != std::errc()) {
    return NumError::Syntax;
  }
  if (!std::isfinite(v)) return NumError::Syntax;  // "inf", "nan"
  out = v;
  return NumError::None;
}

hb::Error FloatError(std::string_view s, NumError e) {
  return hb::Error(hb::log::Sprintf("strconv.ParseFloat: parsing %q: %s", s,
                                    e == NumError::Range ? "value out of range" : "invalid syntax"));
}

bool IsDecimalInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace hb::collectors
