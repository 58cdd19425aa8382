#include "runtime/signal.hpp"

#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace hb {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;

awaitable<void> Waiter(Signal s, int* woken) {
  co_await s.Wait();
  ++*woken;
}

awaitable<void> CloseWakesAllWaitersOnce() {
  auto ex = co_await asio::this_coro::executor;
  Signal s;
  int woken = 0;
  for (int i = 0; i < 3; ++i) Spawn(ex, Waiter(s, &woken), "waiter");
  co_await Sleep(1ms);
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());  // closing again is harmless and says so
  co_await Sleep(1ms);
  EXPECT_EQ(woken, 3);
  co_await s.Wait();  // a closed signal does not wait
}

TEST(Signal, CloseWakesEveryWaiter) { RunToCompletion(CloseWakesAllWaitersOnce()); }

// Closes the signal after `yields` turns of the loop.
awaitable<void> CloseAfter(Signal s, int yields) {
  for (int i = 0; i < yields; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  s.Close();
}

// The signal closes and the timer expires within a turn or two of each other,
// in every order: whichever wins, the loser's wait is cancelled after it may
// already have completed, and nothing may be woken twice or left parked.
awaitable<void> SignalAndTimerRace() {
  auto ex = co_await asio::this_coro::executor;
  int signalWins = 0, timerWins = 0;
  for (int round = 0; round < 400; ++round) {
    Signal s;
    asio::steady_timer t(ex, std::chrono::steady_clock::now());  // already due
    Spawn(ex, CloseAfter(s, round % 4), "closer");
    auto r = co_await (s.Wait() || t.async_wait(asio::use_awaitable));
    (r.index() == 0 ? signalWins : timerWins)++;
    co_await CloseAfter(s, 4);  // let the closer finish
    EXPECT_TRUE(s.Closed());
    co_await s.Wait();  // a closed signal still answers at once
  }
  // Both outcomes happened, so the test did race.
  EXPECT_GT(signalWins, 0);
  EXPECT_GT(timerWins, 0);
}

TEST(Signal, RacesCleanlyAgainstATimer) { RunToCompletion(SignalAndTimerRace()); }

}  // namespace
}  // namespace hb
