/*
 * Tests Queue<T>, a bounded channel whose copies share one buffer. TrySend and TryReceive never
 * wait, while Send and Receive wait while the queue is full or empty. After Close, buffered values
 * stay receivable, Receive yields nullopt once drained, and Send throws QueueClosedError.
 * Producers and consumers run as coroutines spawned on one executor through Spawn and
 * RunToCompletion. The racing tests combine Send or Receive with a steady_timer through the
 * awaitable `||` operator to check that a cancelled wait never loses or duplicates a value.
 */
#include "runtime/queue.hpp"

#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace hb {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

TEST(Queue, BuffersInOrderUpToCapacityAndDrainsAfterClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  // Capacity 2 already holds two values, so the third TrySend reports false instead of waiting or
  // throwing.
  EXPECT_FALSE(q.TrySend(3));  // full
  EXPECT_EQ(q.Size(), 2u);
  q.Close();
  EXPECT_TRUE(q.Closed());
  // Closed is true at once, but Drained waits until the close is followed by the buffer emptying.
  EXPECT_FALSE(q.Drained());
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_TRUE(q.Drained());
}

TEST(Queue, MisuseIsAProgrammingError) {
  EXPECT_THROW(Queue<int>(0), std::invalid_argument);
  Queue<int> q(1);
  q.Close();
  EXPECT_THROW(q.TrySend(1), QueueClosedError);
  EXPECT_THROW(q.Close(), QueueClosedError);
  // The lambda takes the queue by value, and the copy shares the closed queue, so Send's
  // QueueClosedError propagates out of RunToCompletion.
  EXPECT_THROW(RunToCompletion([](Queue<int> q) -> awaitable<void> { co_await q.Send(1); }(q)),
               QueueClosedError);
}

TEST(Queue, CopiesShareTheQueue) {
  Queue<int> a(1);
  Queue<int> b = a;
  EXPECT_TRUE(a.TrySend(7));
  EXPECT_EQ(b.TryReceive(), 7);
  EXPECT_TRUE(a == b);
}

awaitable<void> Produce(Queue<int> q, int n) {
  for (int i = 0; i < n; ++i) co_await q.Send(i);
  q.Close();
}

awaitable<std::vector<int>> ConsumeAll(Queue<int> q) {
  std::vector<int> got;
  while (auto v = co_await q.Receive()) got.push_back(*v);
  co_return got;
}

awaitable<std::vector<int>> ProduceAndConsume(std::size_t capacity, int n) {
  Queue<int> q(capacity);
  // The producer runs as a separate task on the same executor; ConsumeAll is awaited directly, so
  // this returns only after the receiver has seen the close.
  Spawn(co_await asio::this_coro::executor, Produce(q, n), "producer");
  co_return co_await ConsumeAll(q);
}

TEST(Queue, SenderWaitsWhileFullAndReceiverSeesCloseAfterDraining) {
  // Capacity 1 makes the sender wait on almost every value, while 400 lets it run well ahead; both
  // paths must still deliver 0 to 999 in order.
  for (std::size_t capacity : {1u, 3u, 400u}) {
    auto got = RunToCompletion(ProduceAndConsume(capacity, 1000));
    ASSERT_EQ(got.size(), 1000u) << "capacity " << capacity;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
  }
}

awaitable<void> WaitForClose(Queue<int> q, int* outcome) {
  auto v = co_await q.Receive();
  *outcome = v ? 1 : 2;
}

awaitable<void> SendBlocked(Queue<int> q, int* outcome) {
  try {
    co_await q.Send(2);  // the queue is full: this waits
    *outcome = 1;
  } catch (const QueueClosedError&) {
    *outcome = 2;
  }
}

awaitable<void> CloseWakesEveryWaiter() {
  auto ex = co_await asio::this_coro::executor;
  Queue<int> empty(1), full(1);
  // `full` now uses its only slot, so SendBlocked must wait, while both receivers on `empty` wait
  // for a value that never comes.
  full.TrySend(1);
  int r1 = 0, r2 = 0, s = 0;
  Spawn(ex, WaitForClose(empty, &r1), "r1");
  Spawn(ex, WaitForClose(empty, &r2), "r2");
  Spawn(ex, SendBlocked(full, &s), "s");
  // The sleep lets the three spawned tasks reach their waits before anything is closed.
  co_await Sleep(1ms);
  EXPECT_EQ(r1 + r2 + s, 0);
  empty.Close();
  full.Close();
  co_await Sleep(1ms);
  EXPECT_EQ(r1, 2);
  EXPECT_EQ(r2, 2);
  EXPECT_EQ(s, 2);                  // a waiting sender fails on close
  EXPECT_EQ(full.TryReceive(), 1);  // what was buffered stays receivable
}

TEST(Queue, CloseWakesEveryWaiter) { RunToCompletion(CloseWakesEveryWaiter()); }

// The property that makes `q.Receive() || timer` usable: a wait that loses the
// race takes nothing, and a send that loses it enqueues nothing. Thousands of
// values raced against random, often zero, time-outs must each arrive exactly
// once and in order.
awaitable<void> RacingSender(Queue<int> q, int n, unsigned seed, int* timeouts) {
  auto ex = co_await asio::this_coro::executor;
  std::mt19937 rng(seed);
  // i advances only when Send wins the race, so the receiver must see exactly 0 to n-1 in order; a
  // gap or repeat would mean a lost race still touched the queue.
  for (int i = 0; i < n;) {
    if (rng() % 8 == 0) co_await Sleep(std::chrono::microseconds(rng() % 40));
    // Often already expired: its completion then races the queue's own step.
    asio::steady_timer t(ex, std::chrono::microseconds(rng() % 3 == 0 ? 0 : rng() % 20));
    auto r = co_await (q.Send(i) || t.async_wait(use_awaitable));
    if (r.index() == 0) {
      ++i;
    } else {
      ++*timeouts;  // not sent: send the same value again
    }
  }
  q.Close();
}

awaitable<void> RaceReceiveAndSendAgainstTimeouts(std::size_t capacity) {
  auto ex = co_await asio::this_coro::executor;
  constexpr int kValues = 3000;
  Queue<int> q(capacity);
  int sendTimeouts = 0, receiveTimeouts = 0;
  Spawn(ex, RacingSender(q, kValues, 7, &sendTimeouts), "sender");
  std::mt19937 rng(11);
  std::vector<int> got;
  for (;;) {
    if (rng() % 8 == 0) co_await Sleep(std::chrono::microseconds(rng() % 40));
    asio::steady_timer t(ex, std::chrono::microseconds(rng() % 3 == 0 ? 0 : rng() % 20));
    auto r = co_await (q.Receive() || t.async_wait(use_awaitable));
    if (r.index() == 1) {
      ++receiveTimeouts;
      continue;
    }
    auto v = std::get<0>(r);
    // nullopt comes only after the sender's Close and once every buffered value has been taken, so
    // leaving here means all 3000 values were received.
    if (!v) break;
    got.push_back(*v);
  }
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected) << "capacity " << capacity;
  // The race only proves something if both sides actually lost some rounds.
  EXPECT_GT(receiveTimeouts, 30);
  EXPECT_GT(sendTimeouts, 30);
  std::printf("capacity %zu: %d receive and %d send time-outs\n", capacity, receiveTimeouts,
              sendTimeouts);
}

TEST(Queue, CancelledWaitsNeverLoseOrDuplicateValues) {
  for (std::size_t capacity : {1u, 4u}) RunToCompletion(RaceReceiveAndSendAgainstTimeouts(capacity));
}

awaitable<void> CompetingReceiver(Queue<int> q, std::vector<int>* got, unsigned seed) {
  auto ex = co_await asio::this_coro::executor;
  std::mt19937 rng(seed);
  for (;;) {
    asio::steady_timer t(ex, std::chrono::microseconds(rng() % 20));
    // Three receivers compete for each value, each with its own time-out; a value taken by one
    // must reach no other, and a lost race must take nothing.
    auto r = co_await (q.Receive() || t.async_wait(use_awaitable));
    if (r.index() == 1) continue;
    auto v = std::get<0>(r);
    if (!v) co_return;
    got->push_back(*v);
  }
}

awaitable<void> SeveralReceiversShareTheValues() {
  auto ex = co_await asio::this_coro::executor;
  Queue<int> q(2);
  std::vector<int> a, b, c;
  Spawn(ex, CompetingReceiver(q, &a, 1), "a");
  Spawn(ex, CompetingReceiver(q, &b, 2), "b");
  Spawn(ex, CompetingReceiver(q, &c, 3), "c");
  for (int i = 0; i < 2000; ++i) co_await q.Send(i);
  q.Close();
  // The sleep gives the receivers time to take the last buffered values and see the close before
  // their parts are read.
  co_await Sleep(5ms);
  std::vector<int> all;
  for (auto* part : {&a, &b, &c}) {
    EXPECT_TRUE(std::is_sorted(part->begin(), part->end()));  // each sees FIFO order
    all.insert(all.end(), part->begin(), part->end());
  }
  // Sorting the union and comparing it with 0 to 1999 shows each value went to exactly one
  // receiver.
  std::sort(all.begin(), all.end());
  std::vector<int> expected(2000);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

TEST(Queue, SeveralReceiversEachGetDistinctValues) { RunToCompletion(SeveralReceiversShareTheValues()); }

awaitable<void> MoveOnlyValues() {
  Queue<std::unique_ptr<int>> q(1);
  co_await q.Send(std::make_unique<int>(5));
  auto v = co_await q.Receive();
  // v is an optional holding the moved unique_ptr, so the double dereference unwraps the optional
  // and then the pointer.
  EXPECT_EQ(**v, 5);
}

TEST(Queue, CarriesMoveOnlyValues) { RunToCompletion(MoveOnlyValues()); }

}  // namespace
}  // namespace hb
