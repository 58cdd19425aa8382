#include "runtime/signal.hpp"

#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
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

awaitable<void> TimerWinsAgainstOpenSignal() {
  auto ex = co_await asio::this_coro::executor;
  Signal s;
  asio::steady_timer t(ex, 1ms);
  auto r = co_await (s.Wait() || t.async_wait(asio::use_awaitable));
  EXPECT_EQ(r.index(), 1u);
  s.Close();  // the cancelled waiter is gone: nothing is woken twice
  co_await Sleep(1ms);
}

TEST(Signal, RacesCleanlyAgainstATimer) { RunToCompletion(TimerWinsAgainstOpenSignal()); }

}  // namespace
}  // namespace hb
