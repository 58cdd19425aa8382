// Cost of one ticker delivery pass with 30 subscribers, the size of the
// agent's one-second ticker.
#include "ticker/ticker.hpp"
#include "runtime/task.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using hb::ticker::Tick;

constexpr int kSubscribers = 30;

// Subscribers that do not take their ticks: every pass replaces and counts
// the untaken one (the most work a pass does without consumers).
void BM_TickerDeliverToIdleSubscribers(benchmark::State& state) {
  asio::io_context io;
  auto t = std::make_shared<hb::ticker::Ticker>(io.get_executor(), 1s, 1s);
  std::vector<std::shared_ptr<hb::ticker::Subscriber>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(t->Subscribe("collector" + std::to_string(i)));
    subs.back()->C();
  }
  Tick tick{};
  for (auto _ : state) t->Deliver(tick += 1s);
}
BENCHMARK(BM_TickerDeliverToIdleSubscribers);

asio::awaitable<void> Consume(hb::Queue<Tick> q, long* taken) {
  for (;;) {
    auto tick = co_await q.Receive();
    if (!tick) break;
    ++*taken;
  }
}

// 30 subscribers parked in Receive, as the collectors are.
struct ParkedConsumers {
  asio::io_context io{1};
  std::shared_ptr<hb::ticker::Ticker> t = std::make_shared<hb::ticker::Ticker>(io.get_executor(), 1s, 1s);
  std::vector<std::shared_ptr<hb::ticker::Subscriber>> subs;
  long taken = 0;
  Tick tick{};

  ParkedConsumers() {
    for (int i = 0; i < kSubscribers; ++i) {
      subs.push_back(t->Subscribe("collector" + std::to_string(i)));
      hb::Spawn(io.get_executor(), Consume(subs.back()->C(), &taken), "consumer");
    }
    io.poll();
  }

  void Check(benchmark::State& state) {
    if (taken != static_cast<long>(state.iterations()) * kSubscribers) state.SkipWithError("ticks lost");
  }
};

// The pass alone: it puts each tick and schedules the consumer. Resuming the
// 30 consumers afterwards is their own work and not timed.
void BM_TickerDeliverAndWakeConsumers(benchmark::State& state) {
  ParkedConsumers c;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    c.t->Deliver(c.tick += 1s);
    auto passed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(passed).count());
    c.io.poll();
  }
  c.Check(state);
}
BENCHMARK(BM_TickerDeliverAndWakeConsumers)->UseManualTime();

// The whole cycle: the pass plus every consumer taking its tick and waiting
// again.
void BM_TickerDeliverAndConsumeAll(benchmark::State& state) {
  ParkedConsumers c;
  for (auto _ : state) {
    c.t->Deliver(c.tick += 1s);
    c.io.poll();
  }
  c.Check(state);
}
BENCHMARK(BM_TickerDeliverAndConsumeAll);

}  // namespace

BENCHMARK_MAIN();
