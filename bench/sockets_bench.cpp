// The cost of counting TCP sockets on a host with 50 000 of them on
// loopback: one count from the kernel's socket-diagnostics dump beside one
// parse of /proc/net/tcp holding the same sockets, per socket; and how the
// throttler spaces runs that cost more than their share of a second.
//
// The sockets are held open for the whole program and closed on exit. When
// the open-file limit cannot be raised far enough, child processes hold the
// rest (they share the network namespace, so every count sees them all).
#include "collectors/file_reader.hpp"
#include "collectors/sock_diag.hpp"
#include "collectors/sockets.hpp"
#include "collectors/throttler.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace coll = hb::collectors;

constexpr int kSockets = 50000;

// A listener and connected pairs on loopback, `count` sockets in all
// (rounded down to an odd number), closed by the destructor.
class HeldSockets {
 public:
  explicit HeldSockets(int count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1024) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    for (int i = 0; i < (count - 1) / 2; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
      }
      fds_.push_back(c);
      fds_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  ~HeldSockets() {
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  int Count() const { return static_cast<int>(fds_.size()) + 1; }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
};

// Sockets held by a child process until the parent closes its pipe.
struct Helper {
  pid_t pid;
  int stop;
};

Helper HoldInChild(int count) {
  int ready[2], stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    {
      HeldSockets held(count);
      char r = 'r';
      (void)!::write(ready[1], &r, 1);
      char c;
      while (::read(stop[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char r;
  if (::read(ready[0], &r, 1) != 1) std::exit(1);
  ::close(ready[0]);
  return {pid, stop[1]};
}

uint64_t CountedSockets() {
  coll::SockCounters c;
  if (coll::GetSockCounters(c) != coll::sockdiag::kDone) return 0;
  return std::accumulate(c.states.begin(), c.states.end(), uint64_t{0});
}

void BM_NetlinkCount(benchmark::State& state) {
  coll::SockCounters c;
  const uint64_t sockets = CountedSockets();
  int code = 0;
  for (auto _ : state) {
    code |= coll::GetSockCounters(c);
    benchmark::DoNotOptimize(coll::TopPorts(c.ports, 10));
  }
  if (code != 0) state.SkipWithError("dump failed");
  state.counters["sockets"] = static_cast<double>(sockets);
  state.counters["us_per_socket"] = benchmark::Counter(static_cast<double>(sockets) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_ProcNetTcpParse(benchmark::State& state) {
  coll::FileReader reader(262144);
  const uint64_t sockets = CountedSockets();
  for (auto _ : state) {
    std::string_view text;
    if (reader.Read("/proc/net/tcp", text)) state.SkipWithError("cannot read /proc/net/tcp");
    benchmark::DoNotOptimize(coll::parseProcNetTcp(text));
  }
  state.counters["sockets"] = static_cast<double>(sockets);
  state.counters["us_per_socket"] = benchmark::Counter(static_cast<double>(sockets) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// Runs of a fixed cost (the argument, in milliseconds) under the one-second
// throttler, on its own clock: the interval between run starts once the
// average has settled, and how the runs were counted.
void BM_ThrottlerSpacing(benchmark::State& state) {
  const auto run = std::chrono::milliseconds(state.range(0));
  double interval = 0;
  coll::MAThrottler::Counters counters;
  for (auto _ : state) {
    auto th = coll::NewSecondMAThrottler();
    auto now = coll::MAThrottler::Time(1700000000s);
    auto start = now + th->Plan(now);
    auto previous = start;
    for (int i = 0; i < 40; ++i) {
      const auto next = start + run + th->Plan(start + run);
      interval = std::chrono::duration<double>(next - start).count();
      previous = start;
      start = next;
    }
    benchmark::DoNotOptimize(previous);
    counters = th->GetCounters();
  }
  state.counters["interval_s"] = interval;
  state.counters["successful"] = counters.successful;
  state.counters["missed"] = counters.missed;
  state.counters["missed_max"] = counters.missedMax;
}

BENCHMARK(BM_NetlinkCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcNetTcpParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThrottlerSpacing)->Arg(100)->Arg(600)->Arg(700)->Arg(1500)->Arg(5000)->Arg(45000)->Arg(70000);

}  // namespace

int main(int argc, char** argv) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  rlimit wanted{static_cast<rlim_t>(kSockets + 200), static_cast<rlim_t>(kSockets + 200)};
  if (wanted.rlim_max > limit.rlim_max && ::setrlimit(RLIMIT_NOFILE, &wanted) == 0) limit = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const int perProcess = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kSockets + 200)) - 200;

  // Children first: a child inherits every descriptor its parent holds.
  std::vector<Helper> helpers;
  const int own = std::min(kSockets, perProcess);
  int held = 0;
  while (held < kSockets - own) {
    const int n = std::min(kSockets - own - held, perProcess);
    helpers.push_back(HoldInChild(n));
    held += n % 2 ? n : n - 1;
  }
  {
    HeldSockets mine(own);
    held += mine.Count();
    std::printf("holding %d loopback TCP sockets in %zu processes\n", held, helpers.size() + 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (const Helper& h : helpers) ::close(h.stop);
    for (const Helper& h : helpers) ::waitpid(h.pid, nullptr, 0);
  }
  return 0;
}
