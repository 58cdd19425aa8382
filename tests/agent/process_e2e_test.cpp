// The real agent's process metrics, received by hb-sink, against programs
// the test starts under known names and its own readings of their /proc
// files.
#include "support/child_process.hpp"
#include "agent_command.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace hb::agent {
namespace {

namespace fs = std::filesystem;
using hb::testing::ChildProcess;

// A field of /proc/<pid>/stat counted after the command's closing
// parenthesis (0 = state, 11 = utime).
double StatField(pid_t pid, int index) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string f;
  for (int i = 0; i <= index && rest >> f; ++i) {
  }
  return std::stod(f);
}

double IoField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string k;
  double v = 0;
  while (in >> k >> v) {
    if (k == key + ":") return v;
  }
  return -1;
}

int ProcessesNow() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

struct Metric {
  uint32_t ts = 0;
  std::string name;
  double value = 0;
};

bool Parse(const std::string& line, Metric& m) {
  std::istringstream in(line);
  uint64_t host;
  std::string type;
  return static_cast<bool>(in >> m.ts >> host >> m.name >> m.value >> type);
}

// metric name -> second -> value
using Series = std::map<std::string, std::map<uint32_t, double>>;

// The seconds of the longest run of consecutive seconds in s.
std::vector<uint32_t> LongestRun(const std::map<uint32_t, double>& s) {
  std::vector<uint32_t> best, run;
  for (const auto& [ts, v] : s) {
    if (!run.empty() && ts != run.back() + 1) run.clear();
    run.push_back(ts);
    if (run.size() > best.size()) best = run;
  }
  return best;
}

// The rate metric summed over the seconds after a up to b is the counter's
// growth from a to b. The test read the counter right after the samples of
// a-2, a, b-2 and b arrived, each reading no older than the agent's at that
// second and no newer than its reading two seconds later; so the growth lies
// between ours(b-2) - ours(a) and ours(b) - ours(a-2).
void ExpectRatesAddUpToTheCounter(const std::map<uint32_t, double>& rate, const std::map<uint32_t, double>& ours,
                                  double scale, const std::string& what) {
  const std::vector<uint32_t> run = LongestRun(rate);
  ASSERT_GE(run.size(), 6u) << what << ": too few consecutive seconds";
  const uint32_t a = run[2], b = run.back();
  double sum = 0;
  for (uint32_t t = a + 1; t <= b; ++t) sum += rate.at(t) / scale;
  for (uint32_t t : {a - 2, a, b - 2, b}) ASSERT_TRUE(ours.count(t)) << what << " " << t;
  EXPECT_GT(sum, 0) << what;
  EXPECT_GE(sum, ours.at(b - 2) - ours.at(a) - 1e-6) << what;
  EXPECT_LE(sum, ours.at(b) - ours.at(a - 2) + 1e-6) << what;
}

class ProcessMonitorE2E : public ::testing::Test {
 protected:
  // Tests may run side by side: each one's programs have names of their own.
  const std::string burnName = "burn" + std::to_string(::getpid());
  const std::string ioName = "io" + std::to_string(::getpid());

  void SetUp() override {
    fs::create_directories(dir / "run" / "hb-aggregator");
    std::ofstream(dir / "empty.conf") << "{}";
  }

  // A copy of an installed program under a name of the test's choosing: the
  // kernel names the process after it.
  std::string Program(const std::string& name, const std::string& from) {
    const fs::path p = dir / name;
    fs::copy_file(from, p);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // Waits in the shell itself (no child left behind when it is killed):
  // a read from a FIFO that no one writes.
  std::string IdleCommand() {
    const fs::path fifo = dir / "idle.fifo";
    if (!fs::exists(fifo)) ::mkfifo(fifo.c_str(), 0600);
    return "read -t 60 x <> " + fifo.string() + "; :";
  }

  std::vector<std::string> Args(std::vector<std::string> extra) const { return OfflineAgentArgs(dir, std::move(extra)); }
  std::string Socket() const { return AggregatorSocket(dir); }

  // Runs the agent until `seconds` whole samples with `until` arrived,
  // calling onMetric for each metric as it arrives.
  Series RunAgent(const std::vector<std::string>& extra, const std::string& until, std::size_t seconds,
                  const std::function<void(const Metric&)>& onMetric,
                  const std::string& match = "^(os\\.ps\\.|os\\.totals\\.ps\\.|agents\\.)") {
    ChildProcess sink(HB_SINK_BINARY, {"--unix", Socket(), "--match", match});
    EXPECT_TRUE(sink.WaitForStderr("listening on unix"));
    ChildProcess agent(HB_AGENT_BINARY, Args(extra), {"PATH=/usr/bin:/bin"});
    Series got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    // One second more: the metrics of a sample arrive in no particular
    // order, so the last second seen may be partial. It is dropped below.
    while (got[until].size() < seconds + 1 && std::chrono::steady_clock::now() < deadline) {
      const std::string line = sink.StdoutLine(std::chrono::seconds(5));
      Metric m;
      if (!Parse(line, m)) continue;
      if (onMetric) onMetric(m);
      got[m.name][m.ts] = m.value;
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
    sink.Signal(SIGTERM);
    sink.Wait();
    EXPECT_GE(got[until].size(), seconds + 1) << agent.Stderr();
    if (!got[until].empty()) {
      const uint32_t last = got[until].rbegin()->first;
      for (auto& [name, series] : got) series.erase(series.lower_bound(last), series.end());
    }
    return got;
  }

  hb::testing::TempDir tmp{"hb-ps-e2e"};
  const fs::path dir = tmp.path();
};

TEST_F(ProcessMonitorE2E, ProgramsCpuAndIoAgreeWithTheirProcFiles) {
  ChildProcess burn(Program(burnName, "/bin/bash"), {"-c", "while :; do :; done"});
  ChildProcess io(Program(ioName, "/bin/dd"), {"if=/dev/zero", "of=/dev/null", "bs=65536", "status=none"});
  // A sibling agent serving another host; the kernel keeps 15 bytes of its
  // name.
  ChildProcess sibling(Program("hb-redis-metrics", "/bin/bash"), {"-c", IdleCommand(), "--host-id=99"});

  std::map<uint32_t, double> utime, rchar, scanned;
  Series got = RunAgent({}, "os.ps." + burnName + ".user_us", 9, [&](const Metric& m) {
    if (m.name == "os.ps." + burnName + ".user_us") utime[m.ts] = StatField(burn.Pid(), 11);
    if (m.name == "os.ps." + ioName + ".chars_read") rchar[m.ts] = IoField(io.Pid(), "rchar");
    if (m.name == "os.totals.ps.count") scanned[m.ts] = ProcessesNow();
  });

  ExpectRatesAddUpToTheCounter(got["os.ps." + burnName + ".user_us"], utime, 10000, "user CPU of " + burnName);
  ExpectRatesAddUpToTheCounter(got["os.ps." + ioName + ".chars_read"], rchar, 1, "chars read by " + ioName);
  for (const auto& [ts, v] : got["os.ps." + burnName + ".count"]) EXPECT_EQ(v, 1) << ts;
  EXPECT_FALSE(got["os.ps." + ioName + ".bytes_resident_mem"].empty());

  // The family: the agent itself and the sibling under the host it serves.
  EXPECT_FALSE(got["os.ps.hb_os_metrics.count"].empty());
  EXPECT_FALSE(got["os.ps.hb_redis_metric.count"].empty());
  EXPECT_FALSE(got["agents.hb_redis_metrics.host_ids.99.bytes_resident_mem"].empty());
  EXPECT_TRUE(got["agents.hb_redis_metrics.host_ids.4242.bytes_resident_mem"].empty());

  // Every process counted once by state; the total near the test's own scan
  // of the same second (other programs on this machine come and go).
  for (const auto& [ts, total] : got["os.totals.ps.count"]) {
    double byState = 0;
    for (const auto& [name, series] : got) {
      if (name.starts_with("os.ps.states.") && series.count(ts)) byState += series.at(ts);
    }
    EXPECT_EQ(byState, total) << ts;
    if (scanned.count(ts)) {
      EXPECT_NEAR(total, scanned[ts], std::max(20.0, total * 0.1)) << ts;
    }
  }
  for (const auto& [ts, n] : got["agents.hb_os_metrics.processes.tracked.count"]) EXPECT_LE(n, 100) << ts;
}

TEST_F(ProcessMonitorE2E, TrackedProgramsStayWithinMaxProcessesWithTheFamilyAlwaysIn) {
  ChildProcess burn(Program(burnName, "/bin/bash"), {"-c", "while :; do :; done"});
  ChildProcess sibling(Program("hb-pgsql-metrics", "/bin/bash"), {"-c", IdleCommand()});

  Series got = RunAgent({"-max-processes=3"}, "os.totals.ps.count", 5, nullptr);
  std::map<uint32_t, std::set<std::string>> programsAt;
  for (const auto& [name, series] : got) {
    if (!name.starts_with("os.ps.") || !name.ends_with(".count") || name.starts_with("os.ps.states.")) continue;
    for (const auto& [ts, v] : series) programsAt[ts].insert(name);
  }
  ASSERT_GE(programsAt.size(), 5u);
  for (const auto& [ts, programs] : programsAt) {
    EXPECT_LE(programs.size(), 3u) << ts;
    EXPECT_TRUE(programs.count("os.ps.hb_os_metrics.count")) << ts;
    EXPECT_TRUE(programs.count("os.ps.hb_pgsql_metric.count")) << ts;
    EXPECT_EQ(got["agents.hb_os_metrics.processes.tracked.count"][ts], static_cast<double>(programs.size())) << ts;
  }
  // Without --host-id the sibling reports under the agent's own host.
  EXPECT_FALSE(got["agents.hb_pgsql_metrics.host_ids.4242.user_us"].empty());
}

TEST_F(ProcessMonitorE2E, WithoutSystemMetricsOnlyProcessTotalsAndTheAgentFamily) {
  ChildProcess burn(Program(burnName, "/bin/bash"), {"-c", "while :; do :; done"});
  Series got = RunAgent({"-disable-system-metrics"}, "os.totals.ps.count", 4, nullptr, ".");
  ASSERT_FALSE(got.empty());
  // Programs of the family (of this test or of others running beside it)
  // are all named "hb-...".
  for (const auto& [name, series] : got) {
    if (series.empty()) continue;
    EXPECT_TRUE(name.starts_with("os.totals.ps.") || name.starts_with("os.ps.states.") ||
                name.starts_with("os.ps.hb_") || name.starts_with("agents."))
        << name;
  }
  // The agent itself is of the family; the busy program is not ranked.
  for (const auto& [ts, n] : got["agents.hb_os_metrics.processes.tracked.count"]) EXPECT_GE(n, 1) << ts;
  EXPECT_TRUE(got["os.ps." + burnName + ".count"].empty());
  EXPECT_FALSE(got["os.ps.hb_os_metrics.count"].empty());
  EXPECT_GT(got["os.totals.ps.user_us"].rbegin()->second, 0);
}

}  // namespace
}  // namespace hb::agent
