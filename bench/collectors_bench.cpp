// CPU cost of one tick of the three CPU-side collectors, with encoding and
// sending their samples, against the bare cost of reading the three files.
#include "aggregator/wire.hpp"
#include "collectors/cpu.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace coll = hb::collectors;

constexpr const char* kFiles[] = {"/proc/stat", "/proc/cpuinfo", "/proc/loadavg"};

// What every collector must do at least: open, read whole and close its file.
void BM_ReadThreeFilesOnly(benchmark::State& state) {
  std::array<char, 32768> buf;
  for (auto _ : state) {
    for (const char* path : kFiles) {
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
}
BENCHMARK(BM_ReadThreeFilesOnly);

// A socket whose other end a thread drains, as the aggregator would.
struct DrainedSocket {
  int fds[2];
  std::atomic<bool> stop{false};
  std::thread drain;
  DrainedSocket() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    drain = std::thread([this] {
      char buf[65536];
      while (::read(fds[1], buf, sizeof buf) > 0) {
      }
    });
  }
  ~DrainedSocket() {
    ::shutdown(fds[0], SHUT_RDWR);
    drain.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// One tick of the agent's work for these collectors: read and parse the three
// files into samples, add the metrics-sent count, flatten, encode into stream
// frames and write them, the samples of one tick in one write as the sender
// does with samples that are already queued.
void BM_CollectEncodeAndSendOneTick(benchmark::State& state) {
  coll::CpuStatusCollector stat(1);
  coll::CpuFreqCollector freq(1);
  coll::LoadavgCollector load(1);
  DrainedSocket sock;
  std::vector<uint8_t> frame(hb::aggregator::kMaxStreamFrame);
  std::vector<uint8_t> batch;
  const std::string sent = "agents.hb_os_metrics.metrics_sent.count";
  auto tick = std::chrono::system_clock::now();
  for (auto _ : state) {
    tick += 1s;
    batch.clear();
    for (auto sample : {stat.CollectOnce(tick), freq.CollectOnce(tick), load.CollectOnce(tick)}) {
      if (!sample) continue;
      sample->Add(hb::Specimen{sent, double(sample->GetNumMetrics()), hb::kCountType});
      auto obs = sample->GetObservations();
      std::span<const hb::Observation> rest(obs);
      while (!rest.empty()) {
        auto b = hb::aggregator::encodeObservationsBinbuf(rest, frame);
        if (b.k == 0) break;
        batch.insert(batch.end(), b.frame.begin(), b.frame.end());
        rest = rest.subspan(b.k);
      }
    }
    [[maybe_unused]] auto n = ::write(sock.fds[0], batch.data(), batch.size());
  }
}
BENCHMARK(BM_CollectEncodeAndSendOneTick);

}  // namespace

namespace {

// The parts of a tick, to see where its cost goes.
void BM_CollectOnlyOneTick(benchmark::State& state) {
  coll::CpuStatusCollector stat(1);
  coll::CpuFreqCollector freq(1);
  coll::LoadavgCollector load(1);
  auto tick = std::chrono::system_clock::now();
  for (auto _ : state) {
    tick += 1s;
    benchmark::DoNotOptimize(stat.CollectOnce(tick));
    benchmark::DoNotOptimize(freq.CollectOnce(tick));
    benchmark::DoNotOptimize(load.CollectOnce(tick));
  }
}
BENCHMARK(BM_CollectOnlyOneTick);

}  // namespace

namespace {

void BM_EncodeOnlyOneTick(benchmark::State& state) {
  coll::CpuStatusCollector stat(1);
  coll::CpuFreqCollector freq(1);
  coll::LoadavgCollector load(1);
  auto tick = std::chrono::system_clock::now();
  std::vector<hb::Sample> samples = {*stat.CollectOnce(tick), *freq.CollectOnce(tick), *load.CollectOnce(tick)};
  std::vector<uint8_t> frame(hb::aggregator::kMaxStreamFrame);
  for (auto _ : state) {
    for (auto& sample : samples) {
      auto obs = sample.GetObservations();
      auto b = hb::aggregator::encodeObservationsBinbuf(obs, frame);
      benchmark::DoNotOptimize(b);
    }
  }
}
BENCHMARK(BM_EncodeOnlyOneTick);

}  // namespace
