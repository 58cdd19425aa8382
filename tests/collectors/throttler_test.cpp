#include "collectors/throttler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <vector>

#include "runtime/task.hpp"

namespace hb::collectors {
namespace {

using namespace std::chrono_literals;
using Time = MAThrottler::Time;
using Duration = MAThrottler::Duration;
using Counters = MAThrottler::Counters;

// A whole second of wall-clock time.
const Time kSecond = Time(1700000000s);

TEST(Throttler, FirstCallStartsATenthOfAnIntervalPastTheGrid) {
  struct Case {
    Duration into;  // how far past the whole second the first call comes
    Duration wait;
  };
  for (const Case& c : std::vector<Case>{{950ms, 150ms}, {50ms, 50ms}, {0ms, 100ms}, {100ms, 0ms}, {101ms, 999ms}}) {
    auto th = NewSecondMAThrottler();
    EXPECT_EQ(th->Plan(kSecond + c.into), c.wait) << "first call " << c.into.count() << " ns past the second";
    EXPECT_EQ(th->RunStart(), kSecond + c.into + c.wait);
    EXPECT_EQ(th->GetCounters(), Counters{});
  }
}

// The run starting at `start` ends at `start + run`; the returned wait is
// the throttler's answer at that moment.
struct Stepper {
  std::unique_ptr<MAThrottler> th = NewSecondMAThrottler();
  Time start;
  Stepper() { start = kSecond + 100ms + th->Plan(kSecond + 100ms); }
  Duration Run(Duration run) {
    const Duration wait = th->Plan(start + run);
    start = start + run + wait;
    return wait;
  }
};

TEST(Throttler, MeasuresEachRunAgainstTheBudget) {
  struct Case {
    const char* what;
    Duration run;
    Duration wait;
    Counters counters;
  };
  // During the warm-up of the average, each run is judged by itself.
  const std::vector<Case> cases{
      {"cheap run: next second", 100ms, 900ms, {1, 0, 0}},
      {"exactly the budget: within it, yet spaced to 2 s", 660ms, 1340ms, {1, 0, 0}},
      {"over the budget, under the interval", 700ms, 1300ms, {0, 1, 0}},
      {"2.5 s: k = 3, next = 4 s", 2500ms, 1500ms, {0, 1, 0}},
      {"45 s: next beyond the maximum", 45s, 15s, {0, 1, 0}},
      {"exactly the maximum", 60s, 0s, {0, 1, 0}},
      {"70 s: past the maximum, r = 10 s", 70s, 50s, {0, 0, 1}},
      {"119.5 s: r = 59.5 s, plus one interval", 119500ms, 1500ms, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    Stepper s;
    EXPECT_EQ(s.Run(c.run), c.wait) << c.what;
    EXPECT_EQ(s.th->GetCounters(), c.counters) << c.what;
  }
}

TEST(Throttler, ARunShorterThanAMillisecondCountsAsOne) {
  Stepper s;
  EXPECT_EQ(s.Run(0ms), 999ms);
  // A wall clock stepped back during the run: the run still took 1 ms.
  EXPECT_EQ(s.Run(-5s), 999ms);
  EXPECT_EQ(s.th->GetCounters(), (Counters{2, 0, 0}));
}

TEST(Throttler, SpacesCostlyRunsAndReturnsToTheTargetWhenTheyGetCheap) {
  Stepper s;
  // Ten cheap runs fill the warm-up of the average (100 ms each).
  for (int i = 0; i < 10; ++i) ASSERT_EQ(s.Run(100ms), 900ms) << "run " << i;
  // Runs of 1.5 s: the average climbs over 660 ms, then over 1.32 s; while
  // it is below the budget a long run goes back onto the grid.
  std::vector<Duration> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(s.Run(1500ms));
  const std::vector<Duration> costly{
      // avg 566.7 ms: k = 0, next 1 s, wait < 0: onto the grid
      500ms,
      // avg 877.8 ms: k = 1, next 2 s
      500ms,
      // avg 1085 ms, 1224 ms: k = 1
      500ms, 500ms,
      // avg 1316 ms: still k = 1; then 1378 ms: k = 2, next 3 s
      500ms, 1500ms, 1500ms, 1500ms};
  EXPECT_EQ(waits, costly);
  EXPECT_EQ(s.th->GetCounters(), (Counters{11, 7, 0}));

  // Cheap again: the average decays by a third per run, and the runs come
  // back to every second once it is under the budget.
  waits.clear();
  for (int i = 0; i < 5; ++i) waits.push_back(s.Run(100ms));
  // avg 996.9 ms: k = 1 (1.9 s); 697.9 ms: k = 1; 498.6 ms: k = 0. Each
  // run fits the budget, spaced or not.
  const std::vector<Duration> cheap{1900ms, 1900ms, 900ms, 900ms, 900ms};
  EXPECT_EQ(waits, cheap);
  EXPECT_EQ(s.th->GetCounters(), (Counters{16, 7, 0}));

  s.th->ResetCounters();
  EXPECT_EQ(s.th->GetCounters(), Counters{});
}

TEST(Throttler, DutyCycleSetsTheBudget) {
  Stepper s;
  EXPECT_EQ(s.th->GetDutyCycle(), 66);
  s.th->SetDutyCycle(90);
  EXPECT_EQ(s.th->GetDutyCycle(), 90);
  EXPECT_EQ(s.Run(850ms), 150ms);  // within 900 ms
  EXPECT_EQ(s.Run(950ms), 1050ms);
  EXPECT_EQ(s.th->GetCounters(), (Counters{1, 1, 0}));
  // No budget at all: every run is spaced to the maximum.
  s.th->SetDutyCycle(0);
  EXPECT_EQ(s.Run(10ms), 60s - 10ms);
}

// Throttle on a loop: the injected clock decides the wait, the loop's timer
// waits it.
TEST(Throttler, ThrottleWaitsThePlannedTimeAndStopsAtOnceWhenToldTo) {
  asio::io_context io;
  Time now = kSecond + 95ms;  // 5 ms to the first start
  auto th = NewSecondMAThrottler([&now] { return now; });
  Signal stop;

  auto first = asio::co_spawn(io, th->Throttle(stop), asio::use_future);
  io.run();
  EXPECT_EQ(first.get(), std::pair(kSecond + 100ms, false));

  // The run "took" 100 ms; the next is 900 ms away, but the stop comes first.
  now = kSecond + 200ms;
  io.restart();
  auto second = asio::co_spawn(io, th->Throttle(stop), asio::use_future);
  asio::steady_timer closer(io, 10ms);
  closer.async_wait([&](boost::system::error_code) {
    now = kSecond + 210ms;
    stop.Close();
  });
  const auto before = std::chrono::steady_clock::now();
  io.run();
  EXPECT_EQ(second.get(), std::pair(kSecond + 210ms, true));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 800ms) << "the stop did not cut the wait short";
}

TEST(Throttler, TickQueueClosingClosesTheStopSignal) {
  asio::io_context io;
  Queue<ticker::Tick> ticks(1);
  Signal stop = TickerToStopSignal(io.get_executor(), ticks);
  ASSERT_TRUE(ticks.TrySend(ticker::Tick(kSecond)));
  io.run_for(50ms);
  EXPECT_FALSE(stop.Closed()) << "a tick is not a stop";
  EXPECT_EQ(ticks.Size(), 0u) << "ticks are drained";
  ticks.Close();
  io.restart();
  io.run_for(50ms);
  EXPECT_TRUE(stop.Closed());
}

}  // namespace
}  // namespace hb::collectors
