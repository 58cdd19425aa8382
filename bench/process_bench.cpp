// What one scan of the process monitor costs, beside the bare reading of the
// same files, and whether its memory stays flat while processes come and go.
//
//   hb_process_bench [--idle N] [--rounds N] [--churn-scans N] [--churn-rate N]
//
// 1. Starts N idle processes (default 2000; they die with this program,
//    however it ends) and measures, alternating round by round, the CPU time
//    of: the bare reading of every process's stat and io files with
//    open/read/close on absolute paths (what a naive reader does at least);
//    the readers alone (listing, stat, io, the table); and the whole tick of
//    GetProcessStatus (readers, ranking, metrics of the tracked programs).
// 2. Stops the idle processes, starts a process that starts --churn-rate
//    short-lived processes a second (each lives about a second), runs
//    --churn-scans whole ticks back to back and prints the RSS before and
//    after.
#include "collectors/process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace coll = hb::collectors;
namespace proc = hb::process;
using namespace std::chrono_literals;

std::vector<pid_t> gChildren;

void KillChildren() {
  for (pid_t p : gChildren) ::kill(p, SIGKILL);
  for (pid_t p : gChildren) ::waitpid(p, nullptr, 0);
  gChildren.clear();
}

void OnSignal(int) {
  // Only async-signal-safe calls: the children also die with us through
  // their parent-death signal, this only spares waiting for it.
  for (pid_t p : gChildren) ::kill(p, SIGKILL);
  ::_exit(1);
}

// A child that dies when this program dies, whatever kills it.
pid_t ForkBound() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);  // the parent is already gone
  return 0;
}

void StartIdle(int n) {
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ForkBound();
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    if (pid == 0) {
      char name[16];
      std::snprintf(name, sizeof name, "hb-idle-%d", i % 20);
      ::prctl(PR_SET_NAME, name);
      for (;;) ::pause();
    }
    gChildren.push_back(pid);
  }
}

// A process that starts `rate` processes a second, each living about a
// second.
void StartChurn(int rate) {
  const pid_t pid = ForkBound();
  if (pid != 0) {
    gChildren.push_back(pid);
    return;
  }
  ::prctl(PR_SET_NAME, "hb-churn");
  const auto gap = std::chrono::microseconds(1000000 / std::max(rate, 1));
  auto next = std::chrono::steady_clock::now();
  for (int i = 0;; ++i) {
    const pid_t c = ForkBound();
    if (c == 0) {
      char name[16];
      std::snprintf(name, sizeof name, "hb-short-%d", i % 50);
      ::prctl(PR_SET_NAME, name);
      const timespec life{1, 0};
      ::nanosleep(&life, nullptr);
      ::_exit(0);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    next += gap;
    const auto wait = next - std::chrono::steady_clock::now();
    if (wait > 0s) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
      const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
      ::nanosleep(&ts, nullptr);
    }
  }
}

double CpuMicros() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

long RssKiB(const char* key = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// The naive reading: every file on its absolute path, read to its end.
void BareRead(const std::vector<uint32_t>& pids) {
  char path[64];
  char buf[4096];
  for (uint32_t pid : pids) {
    for (const char* leaf : {"stat", "io"}) {
      std::snprintf(path, sizeof path, "/proc/%u/%s", pid, leaf);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
  }
}

// What else a tick reads, for the processes of the programs it reports: the
// status file (context switches) and the fdinfo directory, listed by name.
void BareReadTracked(const std::vector<uint32_t>& pids) {
  char path[64];
  char buf[4096];
  for (uint32_t pid : pids) {
    std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
    std::snprintf(path, sizeof path, "/proc/%u/fdinfo", pid);
    if (DIR* d = ::opendir(path)) {
      while (::readdir(d) != nullptr) {
      }
      ::closedir(d);
    }
  }
}

std::vector<uint32_t> TrackedPids(const coll::ProcessStatusCollector& c) {
  std::vector<uint32_t> pids;
  for (const auto& [name, program] : c.Tracker().GetTrackedPrograms()) {
    for (const auto& [pid, p] : program->Pids) pids.push_back(pid);
  }
  return pids;
}

// Listing, stat and io of every process into the table: the part of a tick
// that grows with the number of processes.
void ReadersOnly(proc::ProcReader& r, proc::PsData& table, std::vector<uint32_t>& pids, hb::Ts ts) {
  r.ListPids(pids);
  proc::ProcStats st;
  proc::IOStats io;
  for (uint32_t pid : pids) {
    if (r.ReadStat(pid, st).Failed()) continue;
    const bool withIO = !r.ReadIO(pid, io).Failed();
    table.AddVal(st.Comm(), pid, static_cast<uint32_t>(st.Ppid()), st.Starttime(), st.Utime(), st.Stime(),
                 st.Vsize(), st.Rss(), withIO ? &io : nullptr, ts);
  }
  table.Purge();
  table.GetCatchall();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int ArgInt(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle = ArgInt(argc, argv, "--idle", 2000);
  const int rounds = ArgInt(argc, argv, "--rounds", 15);
  const int churnScans = ArgInt(argc, argv, "--churn-scans", 10000);
  const int churnRate = ArgInt(argc, argv, "--churn-rate", 200);

  std::atexit(KillChildren);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, OnSignal);

  StartIdle(idle);
  ::usleep(500000);  // let the children settle into pause()

  coll::CollectorContext ctx{1, coll::Roots{}};
  coll::ProcessStatusCollector collector(ctx);
  collector.Start();
  proc::ProcReader reader("/proc");
  proc::PsData table;
  std::vector<uint32_t> pids;
  reader.ListPids(pids);
  const std::size_t n = pids.size();

  auto tick = std::chrono::system_clock::now();
  std::vector<double> bare, bareTick, readers, whole;
  std::size_t tracked = 0;
  for (int i = 0; i < rounds + 1; ++i) {
    tick += 1s;
    const std::vector<uint32_t> trackedPids = TrackedPids(collector);
    const double t0 = CpuMicros();
    BareRead(pids);
    const double t1 = CpuMicros();
    BareReadTracked(trackedPids);
    const double t2 = CpuMicros();
    ReadersOnly(reader, table, pids, coll::TickTs(tick));
    const double t3 = CpuMicros();
    collector.CollectOnce(tick);
    const double t4 = CpuMicros();
    if (i == 0) continue;  // the first round grows the buffers and tables
    bare.push_back(t1 - t0);
    bareTick.push_back(t2 - t0);
    readers.push_back(t3 - t2);
    whole.push_back(t4 - t3);
    tracked = trackedPids.size();
  }
  const double b = Median(bare), bt = Median(bareTick), r = Median(readers), w = Median(whole);
  std::printf("processes: %zu (%d idle started), rounds: %d, CPU time of this thread, median\n", n, idle, rounds);
  std::printf("bare open/read/close of stat+io:        %9.0f us per scan %6.2f us per process\n", b, b / n);
  std::printf("readers (list, stat, io, table):        %9.0f us per scan %6.2f us per process  %.2fx bare\n", r,
              r / n, r / b);
  std::printf("bare, plus status and fdinfo listing of the %zu processes of tracked programs:\n", tracked);
  std::printf("                                        %9.0f us per scan %6.2f us per process\n", bt, bt / n);
  std::printf("whole GetProcessStatus tick:            %9.0f us per scan %6.2f us per process  %.2fx that\n", w,
              w / n, w / bt);
  std::fflush(stdout);

  KillChildren();
  if (churnScans <= 0) return 0;
  StartChurn(churnRate);
  ::usleep(1500000);  // until as many end as start
  for (int i = 0; i < 10; ++i) collector.CollectOnce(tick += 1s);
  const long before = RssKiB();
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = CpuMicros();
  std::size_t seen = 0, most = 0;
  for (int i = 0; i < churnScans; ++i) {
    tick += 1s;
    auto s = collector.CollectOnce(tick);
    if (s) {
      const auto c = static_cast<std::size_t>(s->Get("os.totals.ps.count").Value);
      seen += c;
      most = std::max(most, c);
    }
    // Growth shows as a rise from checkpoint to checkpoint, not only as a
    // difference between the ends.
    if ((i + 1) % std::max(churnScans / 8, 1) == 0) {
      std::printf("  after %d scans: RSS %ld KiB\n", i + 1, RssKiB());
      std::fflush(stdout);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpuPerScan = (CpuMicros() - cpu0) / churnScans;
  const long after = RssKiB();
  std::printf("churn: %d scans back to back in %.1f s with %d processes started a second "
              "(%.0f processes a scan on average, at most %zu), %.0f us CPU per scan\n",
              churnScans, secs, churnRate, static_cast<double>(seen) / churnScans, most, cpuPerScan);
  std::printf("RSS after 10 warm-up scans: %ld KiB, after %d more: %ld KiB, peak %ld KiB\n", before, churnScans,
              after, RssKiB("VmHWM:"));
  return 0;
}
