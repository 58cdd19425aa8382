#include "ticker/ticker.hpp"

#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hb::ticker {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

Tick At(int s) { return Tick(std::chrono::seconds(s)); }

// A ticker without its timer task: the tests drive deliveries by hand.
class TickerByHand : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<Ticker> t = std::make_shared<Ticker>(io.get_executor(), 1s, 1s);
};

TEST_F(TickerByHand, DeliversOnlyToStartedSubscribersAndCountsUntakenTicks) {
  auto idle = t->Subscribe("idle");  // never calls C()
  auto slow = t->Subscribe("slow");
  auto q = slow->C();
  t->Deliver(At(1));
  t->Deliver(At(2));  // tick 1 untaken: replaced by tick 2
  t->Deliver(At(3));
  EXPECT_EQ(q.TryReceive(), At(3));
  EXPECT_EQ(slow->Dropped(), 2);
  EXPECT_EQ(idle->Dropped(), 0);
  EXPECT_EQ(idle->C().TryReceive(), std::nullopt);
  EXPECT_EQ(t->Dropped(), 2);
  t->Deliver(At(4));
  EXPECT_EQ(q.TryReceive(), At(4));
  EXPECT_EQ(slow->Dropped(), 2);  // taken in time: no loss
}

TEST_F(TickerByHand, LossWatchClosesAConsumerThatKeepsMissingTicks) {
  auto s = t->Subscribe("flappy");
  auto q = s->C();
  s->NukeOnDroppedRate(10);  // at least 90 % must be taken
  // Takes every other tick: history alternates taken / lost. Consecutive
  // losses are recorded once, so only a strict watch can trip on this.
  int delivered = 0;
  while (!q.Closed() && delivered < 200) {
    t->Deliver(At(++delivered));
    if (delivered % 2 == 0) q.TryReceive();
  }
  EXPECT_TRUE(q.Closed());
  EXPECT_TRUE(s->NukedByDroppedRate());
  // Closed at a loss once 32 results are recorded: 16 taken, 16 lost.
  EXPECT_EQ(delivered, 32);
  EXPECT_TRUE(t->IsSubscribed("flappy"));  // still registered until it unsubscribes
}

TEST_F(TickerByHand, LossWatchAtHalfNeverTripsOnAlternatingLosses) {
  auto s = t->Subscribe("late");
  auto q = s->C();
  s->NukeOnDroppedRate(50);
  for (int i = 1; i <= 200; ++i) {
    t->Deliver(At(i));
    if (i % 2 == 0) q.TryReceive();
  }
  EXPECT_FALSE(q.Closed());
  EXPECT_EQ(s->Dropped(), 100);
}

TEST_F(TickerByHand, ResubscribingTakesOverTheLossCountAndClosesTheOldQueue) {
  auto old = t->Subscribe("GetCpusStatus");
  auto oldQ = old->C();
  t->Deliver(At(1));
  t->Deliver(At(2));
  auto fresh = t->Subscribe("GetCpusStatus");
  EXPECT_TRUE(oldQ.Closed());
  EXPECT_EQ(fresh->Dropped(), 1);
  // The old subscriber's late Unsubscribe must not unregister the new one.
  old->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("GetCpusStatus"));
  auto q = fresh->C();
  t->Deliver(At(3));
  EXPECT_EQ(q.TryReceive(), At(3));
}

TEST_F(TickerByHand, ANukedSubscriberReplacedByANewOneKeepsTheNewOneRegistered) {
  auto old = t->Subscribe("x");
  old->Nuke();
  auto fresh = t->Subscribe("x");
  old->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("x"));
  fresh->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("x"));
}

TEST_F(TickerByHand, DroppedDetailsListsEverySubscriberAndTheTotal) {
  auto a = t->Subscribe("a");
  auto q = a->C();
  auto dry = t->DrySubscribe("GetMissedMultiticks");
  t->Deliver(At(1));
  t->Deliver(At(2));
  EXPECT_THAT(t->DroppedDetails(),
              UnorderedElementsAre(Pair("a", 1), Pair("GetMissedMultiticks", 0), Pair("ticker", 1)));
  EXPECT_TRUE(dry->C().Closed());  // a dry subscription never receives
}

TEST_F(TickerByHand, SetPeriodSchedulesEveryNthTick) {
  struct Case {
    int64_t period, offset;
    int firstDelivery;  // 1-based delivery that reaches the subscriber first
  };
  for (auto c : {Case{60, 0, 60}, Case{60, 10, 50}, Case{3, 5, 1}, Case{1, 0, 1}}) {
    auto s = t->Subscribe("p");
    auto q = s->C();
    s->SetPeriod(c.period, c.offset);
    std::vector<int> got;
    for (int i = 1; i <= c.firstDelivery + 2 * static_cast<int>(c.period); ++i) {
      t->Deliver(At(i));
      if (q.TryReceive()) got.push_back(i);
    }
    ASSERT_EQ(got.size(), 3u) << c.period << "/" << c.offset;
    EXPECT_EQ(got[0], c.firstDelivery);
    EXPECT_EQ(got[1] - got[0], c.period);
    s->Unsubscribe();
  }
}

TEST_F(TickerByHand, SetPeriodZeroStopsDeliveriesButKeepsTheQueueOpen) {
  auto s = t->Subscribe("p");
  auto q = s->C();
  t->Deliver(At(1));
  s->SetPeriod(0, 0);  // also discards the untaken tick
  for (int i = 2; i < 10; ++i) t->Deliver(At(i));
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_FALSE(q.Closed());
  EXPECT_EQ(s->Dropped(), 0);
}

TEST_F(TickerByHand, FinishesOnlyWhenStoppedAndEverySubscriberIsGone) {
  auto a = t->Subscribe("a");
  auto dry = t->DrySubscribe("dry");
  auto q = a->C();
  t->Stop();
  t->Stop();  // again: nothing
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(t->StopCh().Closed());
  EXPECT_FALSE(t->FinishCh().Closed());
  a->Unsubscribe();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(t->FinishCh().Closed());  // the dry subscriber still holds it
  dry->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Closed());
  EXPECT_TRUE(t->Subscribe("late")->C().Closed());  // after Stop: closed at once
}

TEST_F(TickerByHand, StopWithoutSubscribersFinishesAtOnce) {
  t->Stop();
  EXPECT_TRUE(t->FinishCh().Closed());
}

// Real time from here: short periods keep the tests quick.
awaitable<void> AlignedTicksFallOnTheGrid() {
  auto ex = co_await asio::this_coro::executor;
  constexpr auto period = 100ms;
  auto t = New(ex, period, period);
  auto s = t->Subscribe("grid");
  auto q = s->C();
  std::vector<Tick> ticks;
  for (int i = 0; i < 3; ++i) ticks.push_back(*co_await q.Receive());
  auto intoPeriod = [&](Tick tick) { return tick.time_since_epoch() % period; };
  // The first tick is the current time right after aligning, the others are
  // exact multiples of the period.
  EXPECT_LT(intoPeriod(ticks[0]), 30ms);
  EXPECT_EQ(intoPeriod(ticks[1]), Clock::duration::zero());
  EXPECT_EQ(ticks[2] - ticks[1], period);
  t->Stop();
  EXPECT_EQ(co_await q.Receive(), std::nullopt);  // stopping closes the queue
  s->Unsubscribe();
  co_await t->FinishCh().Wait();
}

TEST(Ticker, AlignedTicksFallOnWholePeriods) { RunToCompletion(AlignedTicksFallOnTheGrid()); }

awaitable<void> ContextCancelStops() {
  auto ex = co_await asio::this_coro::executor;
  Signal cancel;
  auto t = New(ex, 1h, -1ns)->WithContext(cancel);
  auto s = t->Subscribe("x");
  auto q = s->C();
  cancel.Close();
  EXPECT_EQ(co_await q.Receive(), std::nullopt);
  EXPECT_TRUE(t->Stopped());
  s->Unsubscribe();
  co_await t->FinishCh().Wait();
}

// The wall clock steps by `step` after the first tick; the ticker must keep
// its pace and carry the new time in its ticks.
awaitable<void> KeepsPaceAcrossAWallClockStep(std::chrono::nanoseconds step) {
  auto ex = co_await asio::this_coro::executor;
  constexpr auto period = 50ms;
  auto shift = std::make_shared<std::chrono::nanoseconds>(0);
  auto t = New(ex, period, period, [shift] { return Clock::now() + std::chrono::duration_cast<Clock::duration>(*shift); });
  auto s = t->Subscribe("stepped");
  auto q = s->C();
  co_await q.Receive();
  *shift = step;
  std::vector<Tick> ticks;
  for (int i = 0; i < 5; ++i) {
    // A ticker waiting on the wall clock would wait as long as the step.
    auto r = co_await (q.Receive() || Sleep(2s));
    if (r.index() != 0) break;
    ticks.push_back(*std::get<0>(r));
  }
  t->Stop();
  s->Unsubscribe();
  co_await t->FinishCh().Wait();
  EXPECT_EQ(ticks.size(), 5u) << "ticks stopped after the clock stepped by " << step.count() << "ns";
  if (ticks.size() != 5) co_return;
  // The ticks carry the new time, on its grid, in order. (A loaded machine
  // may hold the loop up and lose a tick, so the spacing is not checked.)
  auto shiftedNow = Clock::now() + std::chrono::duration_cast<Clock::duration>(step);
  EXPECT_LE(ticks.back(), shiftedNow);
  EXPECT_GT(ticks.back(), shiftedNow - 1s);
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].time_since_epoch() % period, Clock::duration::zero());
    EXPECT_GT(ticks[i], ticks[i - 1]);
  }
}

TEST(Ticker, KeepsItsPaceWhenTheWallClockSteps) {
  for (std::chrono::nanoseconds step : {std::chrono::nanoseconds(-1h), std::chrono::nanoseconds(1h),
                                        std::chrono::nanoseconds(-1030ms), std::chrono::nanoseconds(20ms)}) {
    RunToCompletion(KeepsPaceAcrossAWallClockStep(step));
  }
}

TEST(Ticker, WithContextStopsWhenTheContextIsCancelled) { RunToCompletion(ContextCancelStops()); }

}  // namespace
}  // namespace hb::ticker
