// The shared periodic ticker. One timer drives many tasks: each subscriber
// gets the tick times on a private one-slot queue, may take only every n-th
// tick, and can never hold up the ticker or its siblings: a tick still untaken
// when the next one is due is replaced, and the loss is counted. Stopping the
// ticker closes every subscriber's queue; its finish signal fires once every
// subscriber, dry ones included, has unsubscribed, which is how shutdown waits
// for the tasks.
//
// Everything runs on the event loop's thread, so the ticker and its
// subscribers need no lock: every operation is one uninterrupted step.
#pragma once

#include "runtime/queue.hpp"
#include "runtime/signal.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace hb::ticker {

using Clock = std::chrono::system_clock;
using Tick = Clock::time_point;
// Where tick values come from; empty means the system's wall clock.
using WallClock = std::function<Tick()>;

class Ticker;

class Subscriber {
 public:
  // The tick queue; the first call marks the subscriber started (only started
  // subscribers are sent ticks).
  Queue<Tick> C();
  const std::string& Name() const { return name_; }
  // Closes the tick queue if still open; the subscriber stays registered.
  void Nuke();
  // Loss watch: for 1 <= rate <= 99 the queue is closed once fewer than
  // 100 - rate percent of the last 32 ticks were taken in time; other values
  // turn the watch off.
  void NukeOnDroppedRate(int rate);
  bool NukedByDroppedRate() const { return nukedByLostTicks_; }
  // Deliver every period-th tick, the first after period - offset ticks; a
  // period below 1 stops deliveries without closing the queue.
  void SetPeriod(int64_t period, int64_t offset);
  // Closes the tick queue and removes the registration.
  void Unsubscribe();
  // Ticks this subscription (and earlier ones of the same name) lost.
  int64_t Dropped() const { return dropped_; }

  Subscriber(std::weak_ptr<Ticker> owner, std::string name, int64_t dropped);

 private:
  friend class Ticker;

  // Loss-watch history of the last 32 deliveries, newest in bit 0.
  struct MovingAverage {
    uint32_t val = 0;
    uint32_t samples = 0;
    void Record(bool taken) {
      val = (val << 1) | (taken ? 1u : 0u);
      if (samples < 31) ++samples;
    }
    int PercentSuccess() const { return __builtin_popcount(val) * 100 / 32; }
  };

  void CloseQueue();

  Queue<Tick> ch_{1};
  std::weak_ptr<Ticker> owner_;
  std::string name_;
  bool started_ = false;
  bool unsubscribed_ = false;
  bool nukedByLostTicks_ = false;
  bool lastTickLost_ = false;
  int64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticksToSkip_ = 0;
  int minSuccessPct_ = 0;
  MovingAverage successPct_;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // Total ticks lost over all subscribers since creation.
  int64_t Dropped() const { return dropped_; }
  // Ticks lost per registered subscriber, plus "ticker" with the total.
  std::map<std::string, int64_t> DroppedDetails() const;
  // A registered subscriber that never receives ticks; it keeps the finish
  // signal open until it unsubscribes.
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);
  Signal FinishCh() const { return finishCh_; }
  bool IsSubscribed(const std::string& name) const { return subscribers_.count(name) != 0; }
  // Stops ticking and closes every subscriber queue. Calling it again does
  // nothing.
  void Stop();
  Signal StopCh() const { return stopCh_; }
  bool Stopped() const { return stopCh_.Closed(); }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  // Stops the ticker when `cancelled` closes before the ticker stops.
  std::shared_ptr<Ticker> WithContext(Signal cancelled);

  // One delivery pass. Run by the ticker's own task; reachable for tests.
  void Deliver(Tick t);

  Ticker(const asio::any_io_executor& ex, std::chrono::nanoseconds period,
         std::chrono::nanoseconds offset);

 private:
  friend class Subscriber;
  friend std::shared_ptr<Ticker> New(const asio::any_io_executor&, std::chrono::nanoseconds,
                                     std::chrono::nanoseconds, WallClock);

  static asio::awaitable<void> Run(std::shared_ptr<Ticker> self);
  static asio::awaitable<void> StopOnCancel(std::shared_ptr<Ticker> self, Signal cancelled);
  std::shared_ptr<Subscriber> Register(const std::string& name, bool dry);
  Tick WallNow() const;
  void CloseAllQueues();
  void MaybeFinish();

  asio::any_io_executor ex_;
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds offset_;
  WallClock wallClock_;
  std::unordered_map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  Signal stopCh_;
  Signal finishCh_;
  int64_t dropped_ = 0;
};

// A ticker with the given period (> 0). An offset >= 0 aligns the ticks to
// where (time since the Unix epoch) mod period == offset, and the first tick
// comes right after aligning; a negative offset means no alignment. With
// offset == period the ticks fall on whole multiples of the period.
// The ticker waits on the monotonic clock; tick values and the alignment come
// from `wallClock` (the system clock unless tests give another), so a step of
// the wall clock changes the values of later ticks but never their pace.
std::shared_ptr<Ticker> New(const asio::any_io_executor& ex, std::chrono::nanoseconds period,
                            std::chrono::nanoseconds offset, WallClock wallClock = {});

}  // namespace hb::ticker
