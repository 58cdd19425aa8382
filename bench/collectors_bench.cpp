// CPU cost of one tick of the three CPU-side collectors, with encoding and
// sending their samples, against the bare cost of reading the three files;
// and the parts of that tick, to see where its cost goes.
#include "aggregator/wire.hpp"
#include "collectors/cpu.hpp"
#include "collectors/disk.hpp"
#include "collectors/mem.hpp"
#include "collectors/mounts.hpp"
#include "collectors/net.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace coll = hb::collectors;

constexpr const char* kFiles[] = {"/proc/stat", "/proc/cpuinfo", "/proc/loadavg"};

// The three collectors of one tick, on the real /proc files.
struct CpuCollectors {
  coll::CollectorContext ctx{1, coll::Roots{}};
  coll::CpuStatusCollector stat{ctx};
  coll::CpuFreqCollector freq{ctx};
  coll::LoadavgCollector load{ctx};
  std::chrono::system_clock::time_point tick = std::chrono::system_clock::now();

  std::array<std::optional<hb::Sample>, 3> CollectNextTick() {
    tick += 1s;
    return {stat.CollectOnce(tick), freq.CollectOnce(tick), load.CollectOnce(tick)};
  }
};

// Appends the sample's stream frames to batch.
void AppendFrames(const hb::Sample& sample, std::vector<uint8_t>& frame, std::vector<uint8_t>& batch) {
  auto obs = sample.GetObservations();
  std::span<const hb::Observation> rest(obs);
  while (!rest.empty()) {
    auto b = hb::aggregator::encodeObservationsBinbuf(rest, frame);
    if (b.k == 0) break;
    batch.insert(batch.end(), b.frame.begin(), b.frame.end());
    rest = rest.subspan(b.k);
  }
}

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
  CpuCollectors c;
  DrainedSocket sock;
  std::vector<uint8_t> frame(hb::aggregator::kMaxStreamFrame);
  std::vector<uint8_t> batch;
  const std::string sent = "agents.hb_os_metrics.metrics_sent.count";
  for (auto _ : state) {
    batch.clear();
    for (auto& sample : c.CollectNextTick()) {
      if (!sample) continue;
      sample->Add(hb::Specimen{sent, double(sample->GetNumMetrics()), hb::kCountType});
      AppendFrames(*sample, frame, batch);
    }
    [[maybe_unused]] auto n = ::write(sock.fds[0], batch.data(), batch.size());
  }
}
BENCHMARK(BM_CollectEncodeAndSendOneTick);

void BM_CollectOnlyOneTick(benchmark::State& state) {
  CpuCollectors c;
  for (auto _ : state) benchmark::DoNotOptimize(c.CollectNextTick());
}
BENCHMARK(BM_CollectOnlyOneTick);

void BM_EncodeOnlyOneTick(benchmark::State& state) {
  CpuCollectors c;
  auto samples = c.CollectNextTick();
  std::vector<uint8_t> frame(hb::aggregator::kMaxStreamFrame);
  std::vector<uint8_t> batch;
  for (auto _ : state) {
    batch.clear();
    for (const auto& sample : samples)
      if (sample) AppendFrames(*sample, frame, batch);
    benchmark::DoNotOptimize(batch.data());
  }
}
BENCHMARK(BM_EncodeOnlyOneTick);

}  // namespace

// --- Memory, network, disk I/O and disk space: each collector's tick against
// the bare open, read and close of the files it reads.

void readFiles(std::initializer_list<const char*> paths) {
  static std::array<char, 65536> buf;
  for (const char* path : paths) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

template <class C>
void tickOf(benchmark::State& state) {
  coll::CollectorContext ctx;
  ctx.host = 1;
  C c(ctx);
  auto tick = std::chrono::system_clock::now();
  for (auto _ : state) {
    tick += 1s;
    auto o = c.Tick(tick);
    benchmark::DoNotOptimize(o);
  }
}

void BM_MemReadOnly(benchmark::State& state) {
  for (auto _ : state) readFiles({"/proc/meminfo", "/proc/vmstat"});
}
BENCHMARK(BM_MemReadOnly);
BENCHMARK(tickOf<coll::MemStatusCollector>)->Name("BM_MemTick");

void BM_NetReadOnly(benchmark::State& state) {
  for (auto _ : state) readFiles({"/proc/net/dev", "/proc/net/snmp", "/proc/net/netstat"});
}
BENCHMARK(BM_NetReadOnly);
BENCHMARK(tickOf<coll::NetStatusCollector>)->Name("BM_NetTick");

void BM_DiskstatsReadOnly(benchmark::State& state) {
  for (auto _ : state) readFiles({"/proc/diskstats"});
}
BENCHMARK(BM_DiskstatsReadOnly);
BENCHMARK(tickOf<coll::DisksStatusCollector>)->Name("BM_DiskstatsTick");

// The bare cost for disk space: /proc/mounts, and stat and statvfs of each
// mount the collector examines.
void BM_MountsReadAndStatOnly(benchmark::State& state) {
  std::array<char, 65536> buf;
  int fd = ::open("/proc/mounts", O_RDONLY | O_CLOEXEC);
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  auto [lines, err] = coll::parseMounts(std::string_view(buf.data(), n > 0 ? std::size_t(n) : 0));
  for (auto _ : state) {
    readFiles({"/proc/mounts"});
    for (const auto& l : lines) benchmark::DoNotOptimize(coll::StatMountPoint(l.mountPoint()));
  }
}
BENCHMARK(BM_MountsReadAndStatOnly);
BENCHMARK(tickOf<coll::DisksUsageCollector>)->Name("BM_DisksUsageTick");
