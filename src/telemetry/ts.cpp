/*
 * Implements the Ts members that need the clock, MD5 or JSON. Each period operation checks its
 * period first, then computes on the raw seconds with 32-bit wrap. The random point depends only
 * on time and seed.
 */
#include "telemetry/ts.hpp"

#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/md5.hpp"

namespace hb {

namespace {

void requirePeriod(uint32_t d, const char* op) {
  if (d == 0) throw std::invalid_argument(std::string("Ts::") + op + ": period must be > 0");
}

}  // namespace

Ts Ts::Now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Ts(static_cast<uint32_t>(secs.count()));
}

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(value));
}

Ts Ts::Floor(uint32_t d) const {
  requirePeriod(d, "Floor");
  return Ts(value - value % d);
}

Ts Ts::Ceil(uint32_t d) const {
  requirePeriod(d, "Ceil");
  const uint32_t rem = value % d;
  // Example: 100.Ceil(60) has rem 40 and gives 120; a multiple of d comes back unchanged.
  return rem == 0 ? *this : Ts(value + (d - rem));
}

Ts Ts::RandomlyWithinNext(uint32_t d, std::optional<uint32_t> seed) const {
  requirePeriod(d, "RandomlyWithinNext");
  // The seed is added, not mixed, so seed 5 at t hashes the same as no seed at t+5.
  const uint32_t x = value + seed.value_or(0);
  const char be[4] = {static_cast<char>(x >> 24), static_cast<char>(x >> 16),
                      static_cast<char>(x >> 8), static_cast<char>(x)};
  const auto digest = common::Md5(std::string_view(be, sizeof be));
  const uint32_t r = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                     (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  return Ts(value + r % d);
}

Ts Ts::RandomlyWithin(uint32_t d, std::optional<uint32_t> seed) const {
  // Flooring first gives every t of one period the same point: with d=60, t=125 and t=179 both
  // start from 120.
  return Floor(d).RandomlyWithinNext(d, seed);
}

std::ostream& operator<<(std::ostream& os, Ts ts) { return os << ts.value; }

void to_json(nlohmann::json& j, Ts ts) { j = ts.value; }
void from_json(const nlohmann::json& j, Ts& ts) { ts.value = j.get<uint32_t>(); }

}  // namespace hb
