// Ts: whole Unix seconds (UTC) as an unsigned 32-bit number, the time stamp of
// every sample. All arithmetic wraps modulo 2^32.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace hb {

struct Ts {
  uint32_t value = 0;

  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t v) : value(v) {}

  // The current time's Unix seconds, truncated to 32 bits.
  static Ts Now();

  // The calendar time of the time stamp.
  std::chrono::system_clock::time_point Time() const;

  constexpr Ts Add(uint32_t d) const { return Ts(value + d); }
  constexpr Ts Sub(uint32_t d) const { return Ts(value - d); }

  // The operations below take a period d in seconds, which must be > 0; a zero
  // period is a programming error and throws std::invalid_argument.

  // t - (t mod d).
  Ts Floor(uint32_t d) const;
  // t when t is a multiple of d, else the next multiple of d.
  Ts Ceil(uint32_t d) const;

  // Start of the UTC day before / after t's day.
  constexpr Ts Yesterday() const { return Ts((value - kDay) / kDay * kDay); }
  constexpr Ts Tomorrow() const { return Ts((value + kDay) / kDay * kDay); }

  // A point in [t, t+d) derived only from t and the seed (only its first
  // value counts), so hosts given different seeds spread their work while
  // each keeps the same schedule: t + (r mod d) with r the first four bytes of
  // MD5(big-endian t+seed).
  Ts RandomlyWithinNext(uint32_t d, std::optional<uint32_t> seed = {}) const;
  // RandomlyWithinNext from the start of the period of length d holding t.
  Ts RandomlyWithin(uint32_t d, std::optional<uint32_t> seed = {}) const;

  friend constexpr auto operator<=>(Ts, Ts) = default;

  static constexpr uint32_t kDay = 86400;
};

std::ostream& operator<<(std::ostream& os, Ts ts);

// JSON form: the plain number of seconds.
void to_json(nlohmann::json& j, Ts ts);
void from_json(const nlohmann::json& j, Ts& ts);

}  // namespace hb

template <>
struct std::hash<hb::Ts> {
  size_t operator()(hb::Ts ts) const noexcept { return std::hash<uint32_t>{}(ts.value); }
};
