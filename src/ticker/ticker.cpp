#include "ticker/ticker.hpp"

#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace hb::ticker {

using namespace boost::asio::experimental::awaitable_operators;

Subscriber::Subscriber(std::weak_ptr<Ticker> owner, std::string name, int64_t dropped)
    : owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {}

Queue<Tick> Subscriber::C() {
  started_ = true;
  return ch_;
}

void Subscriber::CloseQueue() {
  if (!ch_.Closed()) ch_.Close();
}

void Subscriber::Nuke() { CloseQueue(); }

void Subscriber::NukeOnDroppedRate(int rate) {
  if (rate >= 1 && rate <= 99) {
    minSuccessPct_ = 100 - rate;
    successPct_ = MovingAverage{};
  } else {
    minSuccessPct_ = 0;
  }
  lastTickLost_ = false;
}

void Subscriber::SetPeriod(int64_t period, int64_t offset) {
  bool changed;
  if (period < 1) {
    period_ = 0;
    ticksToSkip_ = -1;  // never reaches 0 again: no more deliveries
    changed = true;
  } else {
    changed = period != period_;
    period_ = period;
    ticksToSkip_ = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
  }
  // A tick taken under the old period would arrive off the new schedule.
  if (changed && started_ && !ch_.Closed() && ch_.TryReceive()) {
    if (ticksToSkip_ > 0) --ticksToSkip_;
  }
}

void Subscriber::Unsubscribe() {
  auto owner = owner_.lock();
  if (!unsubscribed_) {
    unsubscribed_ = true;
    if (owner) {
      // Only our own entry: a newer subscription of the same name may have
      // replaced it.
      auto it = owner->subscribers_.find(name_);
      if (it != owner->subscribers_.end() && it->second.get() == this) owner->subscribers_.erase(it);
    }
  }
  CloseQueue();
  if (owner) owner->MaybeFinish();
}

Ticker::Ticker(const asio::any_io_executor& ex, std::chrono::nanoseconds period,
               std::chrono::nanoseconds offset)
    : ex_(ex), period_(period), offset_(offset) {
  if (period <= std::chrono::nanoseconds::zero()) throw std::invalid_argument("ticker period must be positive");
}

std::shared_ptr<Ticker> New(const asio::any_io_executor& ex, std::chrono::nanoseconds period,
                            std::chrono::nanoseconds offset, WallClock wallClock) {
  auto t = std::make_shared<Ticker>(ex, period, offset);
  t->wallClock_ = std::move(wallClock);
  Spawn(ex, Ticker::Run(t), "ticker");
  return t;
}

namespace {

// Floor division of durations: the grid arithmetic below must round towards
// minus infinity also for times before the reference.
std::chrono::nanoseconds FloorMod(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  return (a % b + b) % b;
}

// The tick value after `next` that lies in (now, now + period], keeping the
// phase of `next`. Moves forward after a forward step of the wall clock or a
// loop held up for longer than a period, and back after a backward step.
Tick NextAfter(Tick next, Tick now, std::chrono::nanoseconds period) {
  if (next > now && next - now <= period) return next;
  auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - next);
  auto whole = (behind - FloorMod(behind, period)) / period;  // floor(behind / period)
  return next + std::chrono::duration_cast<Clock::duration>((whole + 1) * period);
}

}  // namespace

Tick Ticker::WallNow() const { return wallClock_ ? wallClock_() : Clock::now(); }

// Waits run on the monotonic clock, so a step of the wall clock never stretches
// a wait; only the tick values and the alignment come from the wall clock.
asio::awaitable<void> Ticker::Run(std::shared_ptr<Ticker> self) {
  asio::steady_timer timer(self->ex_);
  const auto period = self->period_;
  const bool aligned = self->offset_ >= std::chrono::nanoseconds::zero();

  if (aligned) {
    auto c = FloorMod(std::chrono::duration_cast<std::chrono::nanoseconds>(self->WallNow().time_since_epoch()),
                      period);
    if (c != self->offset_) {
      auto wait = c < self->offset_ ? self->offset_ - c : self->offset_ + period - c;
      timer.expires_after(wait);
      // A stop during alignment ends the task at once rather than after it.
      co_await (timer.async_wait(asio::use_awaitable) || self->stopCh_.Wait());
    }
  }
  if (self->Stopped()) {
    self->CloseAllQueues();
    co_return;
  }

  Tick next;
  if (aligned) {
    auto now = self->WallNow();
    self->Deliver(now);
    // Later ticks fall exactly on the grid, not a few microseconds after it.
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    next = now - std::chrono::duration_cast<Clock::duration>(FloorMod(since - self->offset_, period)) + period;
  } else {
    next = self->WallNow() + period;
  }

  for (;;) {
    // Re-read the wall clock for every wait: after a step it places the
    // next tick within one period of the new time.
    auto now = self->WallNow();
    next = NextAfter(next, now, period);
    timer.expires_after(next - now);
    auto r = co_await (timer.async_wait(asio::use_awaitable) || self->stopCh_.Wait());
    constexpr std::size_t stopSignalled = 1;  // both alternatives are empty: tell them by position
    if (r.index() == stopSignalled || self->Stopped()) break;
    // A backward step during the wait: the tick due now is the last one of
    // the new time, not the one the wait was aimed at.
    now = self->WallNow();
    if (next - now > period) next = NextAfter(next, now, period) - period;
    self->Deliver(next);
    // At most one pending tick: when the loop was held up for longer than a
    // period, the ticks that fell due meanwhile are lost (NextAfter skips
    // them).
    next += period;
  }
  self->CloseAllQueues();
}

void Ticker::Deliver(Tick t) {
  for (auto& [name, s] : subscribers_) {
    if (!s->started_ || s->ch_.Closed()) continue;
    if (s->ticksToSkip_ != 0) {
      --s->ticksToSkip_;
      continue;
    }
    s->ticksToSkip_ = s->period_ - 1;
    if (s->ch_.TryReceive()) {
      // The previous tick was never taken: it is lost.
      ++s->dropped_;
      ++dropped_;
      if (s->minSuccessPct_ > 0 && !s->lastTickLost_) {
        s->lastTickLost_ = true;
        bool full = s->successPct_.samples == 31;
        s->successPct_.Record(false);
        if (full && s->successPct_.PercentSuccess() < s->minSuccessPct_) {
          s->nukedByLostTicks_ = true;
          s->CloseQueue();
          continue;
        }
      }
    } else if (s->minSuccessPct_ > 0) {
      s->lastTickLost_ = false;
      s->successPct_.Record(true);
    }
    s->ch_.TrySend(t);  // cannot fail: the slot was just emptied
  }
}

std::map<std::string, int64_t> Ticker::DroppedDetails() const {
  std::map<std::string, int64_t> details;
  for (const auto& [name, s] : subscribers_) details[name] = s->dropped_;
  details["ticker"] = dropped_;
  return details;
}

std::shared_ptr<Subscriber> Ticker::Register(const std::string& name, bool dry) {
  int64_t dropped = 0;
  if (auto it = subscribers_.find(name); it != subscribers_.end()) {
    auto& old = it->second;
    dropped = old->dropped_;
    if (!old->ch_.Closed()) {
      old->CloseQueue();
      old->unsubscribed_ = true;
    }
  }
  auto s = std::make_shared<Subscriber>(weak_from_this(), name, dropped);
  if (Stopped() || dry) s->CloseQueue();
  subscribers_[name] = s;
  return s;
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) { return Register(name, false); }

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) { return Register(name, true); }

void Ticker::Stop() {
  if (!stopCh_.Close()) return;
  // The ticker task wakes on stopCh_, closes the subscriber queues and ends.
  MaybeFinish();
}

void Ticker::MaybeFinish() {
  if (Stopped() && subscribers_.empty()) finishCh_.Close();
}

void Ticker::CloseAllQueues() {
  for (auto& [name, s] : subscribers_) s->CloseQueue();
}

asio::awaitable<void> Ticker::StopOnCancel(std::shared_ptr<Ticker> self, Signal cancelled) {
  auto r = co_await (cancelled.Wait() || self->stopCh_.Wait());
  constexpr std::size_t cancelSignalled = 0;
  if (r.index() == cancelSignalled) self->Stop();
}

std::shared_ptr<Ticker> Ticker::WithContext(Signal cancelled) {
  Spawn(ex_, StopOnCancel(shared_from_this(), std::move(cancelled)), "ticker context");
  return shared_from_this();
}

}  // namespace hb::ticker
