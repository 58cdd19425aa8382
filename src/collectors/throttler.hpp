// Adaptive pacing for collectors too costly to run on every tick: runs start
// on a grid of a target interval; when the moving average of their run times
// exceeds a share (the duty cycle) of that interval, the runs are spaced out
// to whole multiples of it, up to a maximum interval, and come back to the
// target when runs get cheap again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/queue.hpp"
#include "runtime/signal.hpp"
#include "telemetry/ewma.hpp"
#include "ticker/ticker.hpp"

namespace hb::collectors {

namespace asio = boost::asio;

class MAThrottler {
 public:
  using Clock = std::chrono::system_clock;
  using Time = Clock::time_point;
  using Duration = std::chrono::nanoseconds;
  // Where the current time comes from; empty means the system's wall clock.
  using NowFunc = std::function<Time()>;

  struct Counters {
    uint32_t successful = 0;  // runs that fit their budget
    uint32_t missed = 0;      // runs over the budget, or that needed more than one interval
    uint32_t missedMax = 0;   // runs longer than the maximum interval
    bool operator==(const Counters&) const = default;
  };

  MAThrottler(Duration target, Duration max, uint8_t dutyCycle, std::unique_ptr<MovingAverage> runtimeAverage,
              NowFunc now = {});

  Counters GetCounters() const { return counters_; }
  uint8_t GetDutyCycle() const { return dutyCycle_; }
  void ResetCounters() { counters_ = {}; }
  // Also recomputes the run-time budget.
  void SetDutyCycle(uint8_t percent);

  // The decision of one call, without waiting: how long to wait from `now`
  // before the next run starts; that start (now + the wait) becomes the
  // current run's. The first call aligns to the grid (a tenth of an
  // interval past a whole multiple of it); every later one measures the run
  // that started at the previous call's start time.
  Duration Plan(Time now);

  // Waits until the next run is due and returns its start time. Returns
  // (the current time, true) as soon as `stop` closes, whether or not the
  // wait is over; without a stop signal it just sleeps.
  asio::awaitable<std::pair<Time, bool>> Throttle(std::optional<Signal> stop);

  // The start of the current run; none before the first call.
  std::optional<Time> RunStart() const { return taskStarting_; }

 private:
  Time now() const { return now_ ? now_() : Clock::now(); }
  Duration nextWait(Time now);

  std::optional<Time> taskStarting_;
  Duration target_;
  Duration max_;
  uint8_t dutyCycle_;
  Duration maxOkRuntime_;
  std::unique_ptr<MovingAverage> runtimeAverage_;  // nanoseconds
  Counters counters_;
  NowFunc now_;
};

// One run a second while runs average under 660 ms, spaced out to at most
// one a minute.
std::unique_ptr<MAThrottler> NewSecondMAThrottler(MAThrottler::NowFunc now = {});

// A signal that closes when the tick queue closes. A task of its own drains
// the ticks meanwhile: with a throttler they do not pace the runs, they only
// tell when to stop.
Signal TickerToStopSignal(const asio::any_io_executor& ex, Queue<ticker::Tick> ticks);

}  // namespace hb::collectors
