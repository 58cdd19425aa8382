// Cost of moving values through a Queue: without waiting (try-forms and the
// awaitable fast paths) and handed over between two waiting coroutines.
#include "runtime/queue.hpp"
#include "runtime/task.hpp"

#include <benchmark/benchmark.h>

namespace {

using hb::Queue;
namespace asio = boost::asio;

void BM_QueueTrySendTryReceive(benchmark::State& state) {
  Queue<int> q(400);
  int i = 0;
  for (auto _ : state) {
    q.TrySend(i++);
    benchmark::DoNotOptimize(q.TryReceive());
  }
}
BENCHMARK(BM_QueueTrySendTryReceive);

asio::awaitable<void> SendReceivePairs(benchmark::State& state) {
  Queue<int> q(400);
  int i = 0;
  for (auto _ : state) {
    co_await q.Send(i++);
    benchmark::DoNotOptimize(co_await q.Receive());
  }
}

// co_await Send then co_await Receive on a queue with room: neither waits.
void BM_QueueAwaitSendReceiveNoWait(benchmark::State& state) {
  hb::RunToCompletion(SendReceivePairs(state));
}
BENCHMARK(BM_QueueAwaitSendReceiveNoWait);

asio::awaitable<void> Echo(Queue<int> in, Queue<int> out) {
  while (auto v = co_await in.Receive()) co_await out.Send(*v);
  out.Close();
}

asio::awaitable<void> PingPong(benchmark::State& state) {
  Queue<int> ping(1), pong(1);
  hb::Spawn(co_await asio::this_coro::executor, Echo(ping, pong), "echo");
  int i = 0;
  for (auto _ : state) {
    co_await ping.Send(i++);
    benchmark::DoNotOptimize(co_await pong.Receive());
  }
  ping.Close();
  co_await pong.Receive();
}

// One round trip = two hand-overs to a coroutine that is parked waiting.
void BM_QueuePingPongRoundTrip(benchmark::State& state) {
  hb::RunToCompletion(PingPong(state));
  state.counters["per_handover_ns"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueuePingPongRoundTrip);

}  // namespace
