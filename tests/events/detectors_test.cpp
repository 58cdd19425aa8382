/*
 * Checks the disk-full and swap-rate event detectors by feeding them samples directly and draining
 * the events they push onto a queue. The DiskFull and SwapRate fixtures wrap a detector with a
 * clock the test controls. DiskFull also controls the repeat delay, which the detector reads
 * through a lambda, so a test can step time and see which sample raises an event. Detect is a
 * coroutine: RunToCompletion drives it to its end before Drain empties the queue, so every event
 * from one sample is visible as soon as Feed returns. Most cases are tables checked row by row
 * against a fresh fixture.
 */
#include "events/detectors.hpp"

#include "events/helpers.hpp"
#include "runtime/task.hpp"
#include "support/captured_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hb::events {
namespace {

using ::testing::HasSubstr;
using std::chrono::seconds;
using namespace testing;

// A disk-full detector whose clock and repeat delay the test sets.
struct DiskFull {
  // Capacity 100, well above what one sample can raise.
  Queue<api::Event> events{100};
  // Both are read through lambdas on every use, so a test can change either between samples.
  uint32_t clock = kT0;
  std::chrono::nanoseconds delay = std::chrono::hours(1);
  DiskFullDetector detector;

  // Thresholds are percent free. The lambdas capture this, so the fixture must stay where it was
  // built.
  explicit DiskFull(double warn = 10, double crit = 5)
      : detector(kHost, warn, crit, [this] { return delay; }, events, [this] { return Ts(clock); }) {}

  // The events one sample raises.
  std::vector<api::Event> Feed(Sample s) {
    // The coroutine must finish before draining, or events it has yet to queue would be missed.
    RunToCompletion(detector.Detect(s));
    return Drain(events);
  }
  // "warn", "crit" or "" for the one device "sda1" at `percent` at `ts`.
  std::string Level(uint32_t ts, double percent) {
    auto raised = Feed(DiskSample(ts, {{"sda1", percent}}));
    // A one-device sample can raise at most one event.
    EXPECT_LE(raised.size(), 1u);
    return raised.empty() ? "" : raised[0].Level;
  }
};

TEST(DiskFullDetector, ThresholdsAreStrictAndCriticalComesFirst) {
  // Rows are warn threshold, crit threshold, free percent and expected level. A percent equal to a
  // threshold is not below it: 5 with crit 5 is warn, and 10 with warn 10 is nothing.
  struct Case {
    double warn, crit, percent;
    const char* level;
  } cases[] = {
      {10, 5, 4, "crit"},       {10, 5, 4.99, "crit"},   {10, 5, 5, "warn"},  {10, 5, 7, "warn"},
      {10, 5, 9.99, "warn"},    {10, 5, 10, ""},         {10, 5, 50, ""},     {10, 5, 0, "crit"},
      // Crossed thresholds: everything below the critical one is critical.
      {5, 10, 7, "crit"},       {5, 10, 4, "crit"},      {5, 10, 10, ""},
  };
  for (const Case& c : cases) {
    // A fresh detector per row, so no remembered event holds back a repeat.
    DiskFull d(c.warn, c.crit);
    EXPECT_EQ(d.Level(kT0, c.percent), c.level) << "warn " << c.warn << " crit " << c.crit << " at " << c.percent;
  }
}

TEST(DiskFullDetector, EventCarriesDeviceMetricAndRemainingSpace) {
  DiskFull d;
  // sda1 at 7.25 is warn, nvme0n1p2 at 3 is crit and sdb at 60 is neither, so two events; the
  // extra metrics DiskSample adds raise nothing.
  auto raised = d.Feed(DiskSample(kT0, {{"sda1", 7.25}, {"nvme0n1p2", 3}, {"sdb", 60}}));
  ASSERT_EQ(raised.size(), 2u);
  std::map<std::string, api::Event> byType;
  for (auto& e : raised) byType[e.Type] = e;
  const api::Event& warn = byType["Disk Device Almost Full"];
  EXPECT_EQ(warn.Level, "warn");
  EXPECT_EQ(warn.Metric, "os.disk.sda1.percent_free");
  // The message shows one decimal place, so 7.25 appears as 7.2.
  EXPECT_EQ(warn.Message, "7.2 percent space remaining");
  EXPECT_EQ(warn.Start, kT0);
  EXPECT_EQ(warn.Host, kHost);
  // Each event carries its own 32-character UUID.
  EXPECT_EQ(warn.UUID.size(), 32u);
  EXPECT_EQ(warn.Group, "");
  const api::Event& crit = byType["Disk Device Full"];
  EXPECT_EQ(crit.Level, "crit");
  EXPECT_EQ(crit.Metric, "os.disk.nvme0n1p2.percent_free");
  EXPECT_EQ(crit.Message, "3.0 percent space remaining");
  EXPECT_NE(crit.UUID, warn.UUID);
}

TEST(DiskFullDetector, TimeStampZeroTakesTheClock) {
  DiskFull d;
  d.clock = kT0 + 77;
  // A sample time stamp of 0 makes the detector use the clock lambda instead.
  auto raised = d.Feed(DiskSample(0, {{"sda1", 4}}));
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].Start, kT0 + 77);
  // The maps took the clock's time too: a repeat needs the delay from there.
  EXPECT_EQ(d.Level(kT0 + 77 + 3599, 4), "");
  // 3599 s after the clock time is within the one-hour delay; 3600 s reaches it, so the repeat
  // fires.
  EXPECT_EQ(d.Level(kT0 + 77 + 3600, 4), "crit");
}

// Sequences of one device's free space over time, with the delay at its
// default of one hour.
TEST(DiskFullDetector, RepeatsOnlyAfterTheDelayAndForgetsAfterIt) {
  struct Step {
    uint32_t after;  // seconds since the start
    double percent;
    const char* level;
  };
  // A repeat fires once at least the delay has passed since the last report of that level. An
  // entry whose last report is more than the delay old is forgotten on the next healthy sample. So
  // in "recovering for longer", 50 percent at +3601 expunges the warn entry reported at 0, and 7
  // percent at +3602 is new at once.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a lasting warn repeats once per delay",
       {{0, 7, "warn"}, {1, 7, ""}, {3599, 7, ""}, {3600, 7, "warn"}, {3601, 7, ""}, {7199, 7, ""}, {7200, 7, "warn"}}},
      {"a lasting crit repeats once per delay", {{0, 4, "crit"}, {1800, 4, ""}, {3600, 4, "crit"}}},
      {"recovering briefly does not make a new event",
       {{0, 7, "warn"}, {60, 50, ""}, {600, 7, ""}, {3599, 7, ""}, {3600, 7, "warn"}}},
      {"recovering for longer than the delay forgets the entry",
       {{0, 7, "warn"}, {3601, 50, ""}, {3602, 7, "warn"}, {3603, 7, ""}}},
      {"warn and crit are remembered apart",
       {{0, 7, "warn"}, {10, 4, "crit"}, {20, 7, ""}, {30, 4, ""}, {3600, 7, "warn"}, {3610, 4, "crit"}}},
      {"a clock that went back repeats nothing", {{3600, 4, "crit"}, {0, 4, ""}}},
  };
  for (const Case& c : cases) {
    DiskFull d;
    for (const Step& s : c.steps) {
      // Times are offsets from kT0, and each case runs on its own detector.
      EXPECT_EQ(d.Level(kT0 + s.after, s.percent), s.level) << c.name << ", at +" << s.after << "s";
    }
  }
}

TEST(DiskFullDetector, LogsNewReissuedAndExpunged) {
  hb::testing::CapturedLog logged;
  // Debug is needed for these messages and is set back to Info before the checks, so later tests
  // run at Info.
  log::SetLevel(log::LogLevel::Debug);
  DiskFull d;
  // The warn is new at 0 and re-issued at +3600. It is expunged at +7201, more than the delay
  // after its last report. A crit is then new at +7300 and re-issued at +10900, exactly one delay
  // later.
  d.Level(kT0, 7);
  d.Level(kT0 + 3600, 7);
  d.Level(kT0 + 7200, 50);  // exactly the delay since the last report: kept
  d.Level(kT0 + 7201, 50);
  d.Level(kT0 + 7300, 4);
  d.Level(kT0 + 10900, 4);
  log::SetLevel(log::LogLevel::Info);
  const std::string t0 = std::to_string(kT0);
  EXPECT_EQ(logged.Containing(t0 + " new warn disk-full event for sda1 (started " + t0 + ")").size(), 1u);
  EXPECT_EQ(logged.Containing(std::to_string(kT0 + 3600) + " re-issuing disk-full warn event for sda1 (started " + t0 +
                              ")").size(),
            1u);
  EXPECT_EQ(logged.Containing(std::to_string(kT0 + 7201) + " old disk-full warning event for sda1 (started " + t0 +
                              ", last reported " + std::to_string(kT0 + 3600) + ") expunged due to timeout of 3600s")
                .size(),
            1u);
  const std::string t1 = std::to_string(kT0 + 7300);
  EXPECT_EQ(logged.Containing(t1 + " new critical disk-full event for sda1 (started " + t1 + ")").size(), 1u);
  EXPECT_EQ(logged.Containing(std::to_string(kT0 + 10900) + " re-issuing critical disk-full event for sda1 (started " +
                              t1 + ")").size(),
            1u);
  // Only the warn entry expired; lines with "critical event" appear once per crit event raised,
  // two here.
  EXPECT_EQ(logged.Containing("expunged").size(), 1u);
  EXPECT_EQ(logged.Containing("critical event").size(), 2u);
  EXPECT_THAT(logged.Containing("warning event").at(0), HasSubstr("sent to channel for device sda1"));
}

TEST(DiskFullDetector, ReadsTheDelayOnEveryUse) {
  DiskFull d;
  EXPECT_EQ(d.Level(kT0, 7), "warn");
  EXPECT_EQ(d.Level(kT0 + 60, 7), "");
  // The delay is read at each sample, so shrinking it to 60 s makes the warn at +60 due
  // immediately.
  d.delay = seconds(60);
  EXPECT_EQ(d.Level(kT0 + 60, 7), "warn");
  EXPECT_EQ(d.Level(kT0 + 61, 50), "");
  EXPECT_EQ(d.Level(kT0 + 121, 50), "");  // expunged: 61 s since the last report
  d.delay = std::chrono::hours(1);
  // Had the entry survived the 60 s expiry, the one-hour delay would hold this warn back, so
  // raising it shows the entry was forgotten.
  EXPECT_EQ(d.Level(kT0 + 122, 7), "warn") << "the entry was kept";
}

// A swap-rate detector fed counters one second apart.
struct SwapRate {
  Queue<api::Event> events{100};
  // The wall clock is set 5000 s past the sample times, so a check can tell which one an event
  // used.
  uint32_t clock = kT0 + 5000;
  HighSwapRateDetector detector{events, [this] { return Ts(clock); }};
  uint32_t ts = kT0;

  // The events of one sample with the given counters (absent when nullopt).
  std::vector<api::Event> Feed(std::optional<double> in, std::optional<double> out) {
    // Each Feed advances the sample time by one second, which the per-second rates below rely on.
    Sample s{kHost, Ts(++ts), {}};
    if (in) s.Add({"os.mem.pages_swapped_in", *in, kCumulativeType});
    if (out) s.Add({"os.mem.pages_swapped_out", *out, kCumulativeType});
    s.Add({"os.mem.pages_swapped_total", 1e12, kCumulativeType});
    RunToCompletion(detector.Detect(s));
    return Drain(events);
  }
};

TEST(HighSwapRateDetector, OneEventPerEpisodeOfHeavySwapping) {
  SwapRate d;
  double counter = 0;
  int raised = 0;
  auto swapIn = [&](double perSecond, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      counter += perSecond;
      raised += static_cast<int>(d.Feed(counter, std::nullopt).size());
    }
  };
  // 20000 pages/s for a minute is one episode and raises once. A following quiet stretch of 100 s
  // is too short to count as calm, but 200 s is long enough, so only the last burst raises again.
  swapIn(20000, 60);
  EXPECT_EQ(raised, 1);
  // Calming down takes the smoothed rate below 10: about 115 quiet seconds.
  swapIn(0, 100);
  swapIn(20000, 5);
  EXPECT_EQ(raised, 1) << "raised again before the rate calmed down";
  swapIn(0, 200);
  swapIn(20000, 5);
  EXPECT_EQ(raised, 2);
}

TEST(HighSwapRateDetector, EventNamesTheBusierCounterAndTheWallClock) {
  struct Case {
    const char* name;
    bool withIn, withOut;
    double inRate, outRate;
    const char* metric;
    const char* message;
  } cases[] = {
      {"only swap-in", true, false, 20000, 0, "os.mem.pages_swapped_in", "20000 pages/second"},
      {"only swap-out", false, true, 0, 150.4, "os.mem.pages_swapped_out", "150 pages/second"},
      {"out busier", true, true, 200, 300, "os.mem.pages_swapped_out", "300 pages/second"},
      {"in busier", true, true, 300, 200, "os.mem.pages_swapped_in", "300 pages/second"},
  };
  for (const Case& c : cases) {
    SwapRate d;
    auto opt = [](bool present, double v) { return present ? std::optional<double>(v) : std::nullopt; };
    // The first sample only sets a baseline of 1000 per counter: no rate yet, so no event.
    EXPECT_TRUE(d.Feed(opt(c.withIn, 1000), opt(c.withOut, 1000)).empty()) << c.name;
    // The event names the faster-rising counter and reports its rate as a whole number, 150.4 as
    // 150.
    auto raised = d.Feed(opt(c.withIn, 1000 + c.inRate), opt(c.withOut, 1000 + c.outRate));
    ASSERT_EQ(raised.size(), 1u) << c.name;
    const api::Event& e = raised[0];
    EXPECT_EQ(e.Type, "High Swap Activity") << c.name;
    EXPECT_EQ(e.Level, "crit") << c.name;
    EXPECT_EQ(e.Metric, c.metric) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.Start, d.clock) << c.name << ": the wall clock, not the sample's time";
    EXPECT_EQ(e.Host, kHost) << c.name;
    EXPECT_EQ(e.UUID.size(), 32u) << c.name;
  }
}

TEST(HighSwapRateDetector, NoRateIsNoCalm) {
  struct Case {
    const char* name;
    std::optional<double> in;
    std::optional<double> out;
  } quiet[] = {
      // The swap-in average never moved from exactly 0; swap-out is missing.
      {"smoothed rate of exactly 0", 0, std::nullopt},
      {"no swap counters at all", std::nullopt, std::nullopt},
  };
  for (const Case& c : quiet) {
    SwapRate d;
    double out = 0;
    // A 5000-page swap-out rise in one second raises once. Then 300 samples follow in which the
    // smoothed rate is exactly 0 or missing, and neither counts as calm, so the next burst raises
    // nothing.
    d.Feed(0, out);
    ASSERT_EQ(d.Feed(0, out += 5000).size(), 1u) << c.name;
    for (int i = 0; i < 300; ++i) d.Feed(c.in, c.out);
    EXPECT_TRUE(d.Feed(0, out += 5000).empty()) << c.name << " counted as calm";
  }
}

TEST(HighSwapRateDetector, FirstReadingAndBackwardCountersRaiseNothing) {
  SwapRate d;
  EXPECT_TRUE(d.Feed(1e9, 1e9).empty());  // a large counter, but no rate yet
  EXPECT_TRUE(d.Feed(10, 10).empty());    // went backwards: a reset, not a rate
  // A rate of 50 pages/s after the reset is too low to raise.
  EXPECT_TRUE(d.Feed(60, 60).empty());    // 50 pages/s
}

}  // namespace
}  // namespace hb::events
