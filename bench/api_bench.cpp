// Requests per second of a small gzip-compressed JSON POST through the API
// client over one kept-alive loopback connection to hb-api-standin, and the
// resident memory the client side gains over 10 000 such requests.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/client.hpp"
#include "api/services.hpp"
#include "net/http.hpp"

namespace {

namespace asio = boost::asio;

// The stand-in as a child process; its request log is read and dropped.
class StandIn {
 public:
  StandIn() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execl(HB_API_STANDIN_BINARY, HB_API_STANDIN_BINARY, "--token", "bench-token", static_cast<char*>(nullptr));
      // Reached only if execl fails; the parent then reads end-of-file, so the check below throws
      // with whatever partial line it has.
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    std::string line;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in did not start: " + line);
    // Skips the 10 characters of "listening ", leaving only the URL.
    url_ = line.substr(10);
    drain_ = std::thread([fd = fd_] {
      char buf[65536];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  // Kills and reaps the child first, which closes the pipe's write end so the drain thread sees
  // end-of-file and can be joined before its descriptor is closed.
  ~StandIn() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    drain_.join();
    close(fd_);
  }
  const std::string& Url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string url_;
  std::thread drain_;
};

hb::api::Event smallEvent() {
  hb::api::Event e;
  e.Start = 1765800000;
  e.UUID = "3f1c2a9e-8a52-4f0e-9a51-0c6d3e2b7a10";
  e.Host = 12345;
  e.Type = "Disk almost full";
  e.Metric = "os.disk.fs.free.pct";
  e.Level = "warning";
  e.Message = "/var/lib/db has 9% free space left";
  return e;
}

// std::stol skips the padding after "VmRSS:" and stops at the " kB" unit; returns -1 when the line
// is absent.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends one event per benchmark iteration, awaiting each reply; the first error marks the run as
// skipped and ends the loop.
asio::awaitable<void> postEvents(benchmark::State* state, std::shared_ptr<hb::api::Client> client) {
  for (auto _ : *state) {
    hb::api::Reply r = co_await client->Events.Create(smallEvent());
    if (r.err) {
      state->SkipWithError(r.err.Text().c_str());
      break;
    }
  }
  hb::net::http::DefaultTransport()->CloseIdleConnections();
}

// Sends n events, stopping at the first error and storing its text in *error.
asio::awaitable<void> postMany(int n, std::shared_ptr<hb::api::Client> client, std::string* error) {
  for (int i = 0; i < n; ++i) {
    hb::api::Reply r = co_await client->Events.Create(smallEvent());
    if (r.err) {
      *error = r.err.Text();
      break;
    }
  }
  hb::net::http::DefaultTransport()->CloseIdleConnections();
}

void BM_SmallGzipJsonPost(benchmark::State& state) {
  StandIn standIn;
  hb::api::BaseURI() = standIn.Url();
  auto client = hb::api::NewClient("bench-token");
  asio::io_context io;
  asio::co_spawn(io, postEvents(&state, client), asio::detached);
  io.run();
  // Requests per second of wall time; the divisor below is at least 1, so a run skipped before any
  // iteration does not divide by zero.
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_sent/req"] = static_cast<double>(client->GetStats().bytes) /
                                     static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_SmallGzipJsonPost)->UseRealTime()->MinTime(3);

void BM_RssGrowthOver10000Requests(benchmark::State& state) {
  StandIn standIn;
  hb::api::BaseURI() = standIn.Url();
  auto client = hb::api::NewClient("bench-token");
  for (auto _ : state) {
    std::string error;
    asio::io_context io;
    asio::co_spawn(io, postMany(1000, client, &error), asio::detached);  // warm-up
    io.run();
    const long before = rssKiB();
    // The first run() returned because it ran out of work, so the context must be restarted before
    // it can run again.
    io.restart();
    asio::co_spawn(io, postMany(10000, client, &error), asio::detached);
    io.run();
    const long after = rssKiB();
    // Either run may have recorded the error, so it is checked only after both.
    if (!error.empty()) state.SkipWithError(error.c_str());
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
  }
}
BENCHMARK(BM_RssGrowthOver10000Requests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
