/*
 * Checks that BlockingPool::Run runs a function off the event-loop thread and resumes the caller
 * back on the loop. It also checks that return values and exceptions come back to the awaiting
 * coroutine, and that a call still running can be abandoned by racing it against a timer.
 */
#include "runtime/blocking_pool.hpp"

#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace hb {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;

awaitable<void> ResultsAndFailuresComeBack(BlockingPool& pool) {
  auto loop = std::this_thread::get_id();
  auto where = co_await pool.Run([] { return std::this_thread::get_id(); });
  EXPECT_NE(where, loop);
  EXPECT_EQ(std::this_thread::get_id(), loop);  // resumed on the loop
  EXPECT_THROW(co_await pool.Run([]() -> int { throw std::runtime_error("statfs failed"); }),
               std::runtime_error);
  int calls = 0;
  co_await pool.Run([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(BlockingPool, RunsOffTheLoopAndReturnsResultsOrFailures) {
  BlockingPool pool(2);
  RunToCompletion(ResultsAndFailuresComeBack(pool));
}

awaitable<void> AbandonAHangingCall(BlockingPool& pool, std::atomic<bool>& release) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, 5ms);
  // The function spins until `release` is set, so it cannot finish before the 5 ms timer. Setting
  // release after the race lets the single worker stop spinning and return.
  auto r = co_await (pool.Run([&] {
                       while (!release) std::this_thread::sleep_for(1ms);
                       return 1;
                     }) ||
                     t.async_wait(asio::use_awaitable));
  EXPECT_EQ(r.index(), 1u);  // the time-out won; the call is still stuck
  release = true;
}

TEST(BlockingPool, AWaitCanTimeOutWhileTheCallHangs) {
  std::atomic<bool> release{false};
  BlockingPool pool(1);
  RunToCompletion(AbandonAHangingCall(pool, release));
}

}  // namespace
}  // namespace hb
