#include "collectors/throttler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "runtime/task.hpp"

namespace hb::collectors {

using namespace std::chrono_literals;

namespace {

// A budget of 0 (duty cycle 0) would divide by zero: every run then counts
// as over budget by its length in nanoseconds, which spaces runs to the
// maximum interval.
MAThrottler::Duration Budget(MAThrottler::Duration target, uint8_t dutyCycle) {
  return std::max(MAThrottler::Duration(1), target * dutyCycle / 100);
}

}  // namespace

MAThrottler::MAThrottler(Duration target, Duration max, uint8_t dutyCycle,
                         std::unique_ptr<MovingAverage> runtimeAverage, NowFunc now)
    : target_(target),
      max_(max),
      dutyCycle_(dutyCycle),
      maxOkRuntime_(Budget(target, dutyCycle)),
      runtimeAverage_(std::move(runtimeAverage)),
      now_(std::move(now)) {}

void MAThrottler::SetDutyCycle(uint8_t percent) {
  dutyCycle_ = percent;
  maxOkRuntime_ = Budget(target_, percent);
}

MAThrottler::Duration MAThrottler::Plan(Time now) {
  const Duration wait = nextWait(now);
  taskStarting_ = now + wait;
  return wait;
}

MAThrottler::Duration MAThrottler::nextWait(Time now) {
  if (!taskStarting_) {
    counters_ = {};
    maxOkRuntime_ = Budget(target_, dutyCycle_);
    Duration wait = target_ / 10 - now.time_since_epoch() % target_;
    if (wait < Duration::zero()) wait += target_;
    return wait;
  }
  // A wall clock stepped backwards gives no negative run time.
  const Duration elapsed = std::max<Duration>(now - *taskStarting_, 1ms);
  runtimeAverage_->Add(static_cast<double>(elapsed.count()));
  double avg = runtimeAverage_->Value();
  if (avg < 0.01) avg = static_cast<double>(elapsed.count());  // still warming up
  const int64_t k = static_cast<int64_t>(avg) / maxOkRuntime_.count();
  // Saturated: a huge k (a tiny budget) must not overflow the product.
  const Duration next = k < Duration::max() / target_ ? target_ * (k + 1) : Duration::max();
  Duration wait = next - elapsed;
  if (wait < Duration::zero()) {
    ++counters_.successful;
    wait = target_ - elapsed % target_;  // back onto the grid
  } else if (next > max_) {
    if (elapsed <= max_) {
      ++counters_.missed;
      wait = max_ - elapsed;
    } else {
      ++counters_.missedMax;
      const Duration r = elapsed % max_;
      wait = max_ - r;
      if (wait < target_) wait += target_;
    }
  } else if (elapsed > maxOkRuntime_) {
    ++counters_.missed;
  } else {
    ++counters_.successful;
  }
  return wait;
}

asio::awaitable<std::pair<MAThrottler::Time, bool>> MAThrottler::Throttle(std::optional<Signal> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Time start = now();
  const Duration wait = Plan(start);
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  if (stop) {
    // Waiting on the signal takes nothing from it, so racing it is safe.
    auto first = co_await (stop->Wait() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
      taskStarting_ = now();
      co_return std::pair{*taskStarting_, true};
    }
  } else {
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::pair{*taskStarting_, false};
}

std::unique_ptr<MAThrottler> NewSecondMAThrottler(MAThrottler::NowFunc now) {
  return std::make_unique<MAThrottler>(1s, 60s, 66, NewMovingAverage(5), std::move(now));
}

namespace {

asio::awaitable<void> DrainTicks(Queue<ticker::Tick> ticks, Signal stop) {
  for (;;) {
    std::optional<ticker::Tick> t = co_await ticks.Receive();
    if (!t) break;
  }
  stop.Close();
}

}  // namespace

Signal TickerToStopSignal(const asio::any_io_executor& ex, Queue<ticker::Tick> ticks) {
  Signal stop;
  Spawn(ex, DrainTicks(std::move(ticks), stop), "throttler stop adaptor");
  return stop;
}

}  // namespace hb::collectors
