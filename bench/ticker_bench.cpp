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

// Subscribers parked in Receive, as the collectors are: the pass puts each
// tick and schedules the consumer; running the loop then resumes all 30.
void BM_TickerDeliverAndWakeConsumers(benchmark::State& state) {
  asio::io_context io(1);
  auto t = std::make_shared<hb::ticker::Ticker>(io.get_executor(), 1s, 1s);
  long taken = 0;
  std::vector<std::shared_ptr<hb::ticker::Subscriber>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(t->Subscribe("collector" + std::to_string(i)));
    hb::Spawn(io.get_executor(), Consume(subs.back()->C(), &taken), "consumer");
  }
  io.poll();
  Tick tick{};
  for (auto _ : state) {
    // Timed: the pass alone. Resuming the 30 consumers is their own work.
    auto start = std::chrono::steady_clock::now();
    t->Deliver(tick += 1s);
    auto passed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(passed).count());
    io.poll();
  }
  if (taken != static_cast<long>(state.iterations()) * kSubscribers) state.SkipWithError("ticks lost");
  t->Stop();
  io.poll();
}
BENCHMARK(BM_TickerDeliverAndWakeConsumers)->UseManualTime();

// The whole cycle: the pass plus every consumer taking its tick and waiting
// again.
void BM_TickerDeliverAndConsumeAll(benchmark::State& state) {
  asio::io_context io(1);
  auto t = std::make_shared<hb::ticker::Ticker>(io.get_executor(), 1s, 1s);
  long taken = 0;
  std::vector<std::shared_ptr<hb::ticker::Subscriber>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(t->Subscribe("collector" + std::to_string(i)));
    hb::Spawn(io.get_executor(), Consume(subs.back()->C(), &taken), "consumer");
  }
  io.poll();
  Tick tick{};
  for (auto _ : state) {
    t->Deliver(tick += 1s);
    io.poll();
  }
  if (taken != static_cast<long>(state.iterations()) * kSubscribers) state.SkipWithError("ticks lost");
}
BENCHMARK(BM_TickerDeliverAndConsumeAll);

}  // namespace

BENCHMARK_MAIN();
