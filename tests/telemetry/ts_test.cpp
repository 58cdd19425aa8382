/*
 * Tests Ts, a 32-bit seconds timestamp: flooring and ceiling to a period, wrapping arithmetic, day
 * boundaries, fixed pseudo-random points within a period, rejection of a zero period, reading the
 * clock, conversion to system time, hashing and JSON.
 */
#include "telemetry/ts.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace hb {
namespace {

constexpr uint32_t kMax = 0xffffffffu;

// Floor rounds down to a multiple of d. Ceil rounds up unless already on one, so 120 and 0 map to
// themselves.
TEST(Ts, FloorAndCeil) {
  struct Case {
    uint32_t t, d, floor, ceil;
  };
  const Case cases[] = {
      {125, 60, 120, 180},
      {120, 60, 120, 120},
      {0, 60, 0, 0},
      {59, 1, 59, 59},
      {kMax, 60, kMax - 15, 44},  // 2^32-1 = 15 mod 60; Ceil wraps past 2^32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ts(c.t).Floor(c.d), Ts(c.floor)) << c.t << " " << c.d;
    EXPECT_EQ(Ts(c.t).Ceil(c.d), Ts(c.ceil)) << c.t << " " << c.d;
  }
}

// The arithmetic is unsigned mod 2^32: kMax + 2 gives 1, and 5 - 10 gives kMax - 4.
TEST(Ts, ArithmeticWraps) {
  EXPECT_EQ(Ts(100).Add(5), Ts(105));
  EXPECT_EQ(Ts(kMax).Add(2), Ts(1));
  EXPECT_EQ(Ts(5).Sub(10), Ts(kMax - 4));
}

// Both give day starts in units of 86400. From an exact day start, Yesterday still goes back one
// whole day.
TEST(Ts, YesterdayAndTomorrowAreDayStarts) {
  constexpr uint32_t day = 86400;
  EXPECT_EQ(Ts(3 * day + 100).Yesterday(), Ts(2 * day));
  EXPECT_EQ(Ts(3 * day + 100).Tomorrow(), Ts(4 * day));
  EXPECT_EQ(Ts(3 * day).Yesterday(), Ts(2 * day));
  EXPECT_EQ(Ts(3 * day).Tomorrow(), Ts(4 * day));
  EXPECT_EQ(Ts(4 * day - 1).Tomorrow(), Ts(4 * day));
}

TEST(Ts, RandomPointsAreMd5DerivedAndInRange) {
  // Expected values: t + (first four MD5 bytes of big-endian t+seed) mod d.
  EXPECT_EQ(Ts(1000).RandomlyWithinNext(60), Ts(1052));
  EXPECT_EQ(Ts(1000).RandomlyWithinNext(60, 7), Ts(1023));
  EXPECT_EQ(Ts(1700000000).RandomlyWithinNext(3600, 12345), Ts(1700002937));
  // RandomlyWithin starts from the period's floor.
  EXPECT_EQ(Ts(1030).RandomlyWithin(60), Ts(1020).RandomlyWithinNext(60));

  // For 100 start times and varying seeds, RandomlyWithinNext stays in [t, t + 7), and
  // RandomlyWithin stays in t's own 7-second period.
  for (uint32_t t = 1000; t < 1100; ++t) {
    const Ts next = Ts(t).RandomlyWithinNext(7, t * 31);
    EXPECT_GE(next, Ts(t));
    EXPECT_LT(next, Ts(t + 7));
    const Ts within = Ts(t).RandomlyWithin(7, t * 31);
    EXPECT_EQ(within.Floor(7), Ts(t).Floor(7));
  }
}

// Every call that takes a period throws invalid_argument on zero.
TEST(Ts, ZeroPeriodIsRejected) {
  EXPECT_THROW(Ts(5).Floor(0), std::invalid_argument);
  EXPECT_THROW(Ts(5).Ceil(0), std::invalid_argument);
  EXPECT_THROW(Ts(5).RandomlyWithinNext(0), std::invalid_argument);
  EXPECT_THROW(Ts(5).RandomlyWithin(0, 1), std::invalid_argument);
}

TEST(Ts, ClockAndConversions) {
  // Read the same clock as Ts::Now: time(2) uses a coarse clock that can lag
  // a few milliseconds behind it across a second boundary.
  auto wholeSeconds = [] {
    return static_cast<uint32_t>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // Bracketing Ts::Now between two whole-second readings of the same clock allows no slack.
  const auto before = wholeSeconds();
  const Ts now = Ts::Now();
  const auto after = wholeSeconds();
  EXPECT_GE(now.value, before);
  EXPECT_LE(now.value, after);

  using namespace std::chrono;
  // 86400 + 61 seconds is one day, one minute and one second after the epoch.
  EXPECT_EQ(Ts(86400 + 61).Time(), sys_days(1970y / January / 2) + minutes(1) + seconds(1));

  std::unordered_set<Ts> set = {Ts(1), Ts(1), Ts(2)};
  EXPECT_EQ(set.size(), 2u);

  // JSON holds a Ts as a plain number, and the largest 32-bit value parses back to kMax.
  EXPECT_EQ(nlohmann::json(Ts(42)).dump(), "42");
  EXPECT_EQ(nlohmann::json::parse("4294967295").get<Ts>(), Ts(kMax));
}

}  // namespace
}  // namespace hb
