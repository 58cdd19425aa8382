// GetProcessStatus on proc trees written here, tick by tick: what it tracks
// and reports under its options, sibling agents by the host ID they serve,
// and how often failures of single processes reach the log.
#include "collectors/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace hb::collectors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Host ID given to every collector this fixture builds. The sibling-agent test expects it under
// host_ids for an agent whose command line names no --host-id.
constexpr uint64_t kHost = 777;
// Base time of the first tick; later ticks add whole seconds to it.
const Time kT0 = Time(1700000000s);

// One fake process, which Put turns into the files a proc tree holds for its pid. The defaults are
// a sleeping process with start time 1000 and two descriptors.
struct Proc {
  uint32_t pid;
  std::string comm;
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t vsize = 0;
  uint64_t rssPages = 0;
  std::string cmdline = "";
  char state = 'S';
  // Start time, written as the 22nd field of stat. The reused-pid test gives a new value under the
  // same pid to mark another process.
  uint64_t start = 1000;
  // Number of empty fdinfo entries Put writes. The tests expect it back as the process's
  // descriptor count.
  int fds = 2;
};

class ProcessCollectorTest : public ::testing::Test {
 protected:
  // The system-wide files exist before any collector is built. The first field of file-nr, 3000
  // here, is what the tests expect as os.totals.ps.fd_count.
  void SetUp() override {
    Write("sys/fs/file-nr", "3000\t0\t100000\n");
    Write("self/io", "rchar: 1\n");
    Write("self/fdinfo/0", "");
  }

  void Write(const std::string& rel, const std::string& content) {
    const fs::path p = tmp_.path() / rel;
    fs::create_directories(p.parent_path());
    // Truncating lets a test rewrite a process's files between ticks with no old content left
    // behind.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  // Field order follows proc(5): utime and stime are fields 14 and 15, start 22, vsize 23 and rss
  // in pages 24. rchar is ten times utime and voluntary switches equal utime, so one number drives
  // the CPU, I/O and context-switch rates together. For example, utime going from 100 to 300 adds
  // 2000 to chars_read and 200 to vol_ctxt.
  void Put(const Proc& p) {
    const std::string dir = std::to_string(p.pid) + "/";
    Write(dir + "stat", std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " 1 1 1 0 -1 0 0 0 0 0 " +
                            std::to_string(p.utime) + " " + std::to_string(p.stime) + " 0 0 20 0 1 0 " +
                            std::to_string(p.start) + " " + std::to_string(p.vsize) + " " +
                            std::to_string(p.rssPages) + " 0\n");
    Write(dir + "io", "rchar: " + std::to_string(p.utime * 10) + "\nwchar: 0\n");
    Write(dir + "status", "voluntary_ctxt_switches:\t" + std::to_string(p.utime) +
                              "\nnonvoluntary_ctxt_switches:\t1\n");
    Write(dir + "cmdline", p.cmdline);
    // The fdinfo directory is made even when fds is zero, so it still exists, empty.
    fs::create_directories(tmp_.path() / dir / "fdinfo");
    for (int fd = 0; fd < p.fds; ++fd) Write(dir + "fdinfo/" + std::to_string(fd), "");
  }

  // The proc root is the temp dir itself, set after Roots::Under. Every caller expects Start to
  // succeed, even on a tree with no processes.
  std::unique_ptr<ProcessStatusCollector> Make(process::MonitorOptions o = {}) {
    CollectorContext ctx{kHost, Roots::Under(tmp_.path().string())};
    ctx.roots.proc = tmp_.path().string();
    ctx.process = std::move(o);
    auto c = std::make_unique<ProcessStatusCollector>(ctx);
    EXPECT_TRUE(c->Start());
    return c;
  }

  // The EXPECT names a missing metric in the failure output before its value is read.
  static double Value(const Sample& s, const std::string& name) {
    EXPECT_TRUE(s.Has(name)) << name;
    return s.Get(name).Value;
  }

  // Sorted, so the result is in name order whatever order the sample's points iterate in.
  static std::vector<std::string> NamesStartingWith(const Sample& s, std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& [name, sp] : s.Points) {
      if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Temporary directory that serves as the proc root.
  hb::testing::TempDir tmp_{"hb-ps"};
};

TEST_F(ProcessCollectorTest, BusyProgramsAndTotalsWithRatesFromTheSecondTick) {
  // Two processes share the program name db. idle has no load and gone is a zombie, so both show
  // up only in totals and state counts.
  Put({10, "db", 100, 50, 5000, 3});
  Put({11, "db", 0, 0, 1000, 1});
  Put({12, "idle", 0, 0, 0, 0});
  Put({13, "gone", 0, 0, 0, 0, "", 'Z'});
  auto c = Make();
  std::optional<Sample> s0 = c->CollectOnce(kT0);
  ASSERT_TRUE(s0);
  EXPECT_EQ(s0->Host, kHost);
  EXPECT_EQ(Value(*s0, "os.ps.db.user_us"), 0);  // no rate before two scans
  EXPECT_EQ(Value(*s0, "os.ps.db.count"), 2);
  EXPECT_EQ(Value(*s0, "os.ps.db.bytes_virtual_mem"), 6000);

  // Worked numbers: utime grows by 200 and 100, 300 ticks in one second, expected as 300 * 10000
  // µs; stime grows by 10. Rates need the first scan's values.
  Put({10, "db", 300, 60, 5000, 3});
  Put({11, "db", 100, 0, 1000, 1});
  std::optional<Sample> s1 = c->CollectOnce(kT0 + 1s);
  ASSERT_TRUE(s1);
  EXPECT_EQ(Value(*s1, "os.ps.db.user_us"), 300 * 10000);
  EXPECT_EQ(Value(*s1, "os.ps.db.sys_us"), 10 * 10000);
  // Resident memory is summed in pages, 3 + 1, then scaled by the page size.
  EXPECT_EQ(Value(*s1, "os.ps.db.bytes_resident_mem"), 4 * process::ProcStats::PageSize());
  EXPECT_EQ(Value(*s1, "os.ps.db.chars_read"), 3000);
  // Two default descriptors for each of the two db processes.
  EXPECT_EQ(Value(*s1, "os.ps.db.fd_count"), 4);
  EXPECT_EQ(Value(*s1, "os.ps.db.vol_ctxt"), 300);
  // All four processes count here, the zombie and the idle one too, even though only db is
  // tracked.
  EXPECT_EQ(Value(*s1, "os.totals.ps.count"), 4);
  EXPECT_EQ(Value(*s1, "os.totals.ps.user_us"), 300 * 10000);
  // 3000 is the first field of sys/fs/file-nr written in SetUp, not a sum over processes.
  EXPECT_EQ(Value(*s1, "os.totals.ps.fd_count"), 3000);
  EXPECT_EQ(Value(*s1, "os.totals.ps.vol_ctxt"), 300);
  EXPECT_EQ(Value(*s1, "os.ps.states.S.cnt"), 3);
  EXPECT_EQ(Value(*s1, "os.ps.states.Z.cnt"), 1);
  // Nothing about them ranks: never tracked.
  EXPECT_TRUE(NamesStartingWith(*s1, "os.ps.idle.").empty());
  EXPECT_TRUE(NamesStartingWith(*s1, "os.ps.gone.").empty());
  EXPECT_EQ(Value(*s1, "agents.hb_os_metrics.processes.tracked.count"), 1);
  // Every point of this sample is expected to be a gauge.
  for (const auto& [name, sp] : s1->Points) EXPECT_EQ(sp.Type, kGaugeType) << name;
}

TEST_F(ProcessCollectorTest, AReusedPidStartsWithoutRates) {
  Put({10, "db", 100, 0, 10, 1});
  auto c = Make();
  c->CollectOnce(kT0);
  // Another process under the same pid and name, started later.
  Put({10, "db", 250, 0, 10, 1, "", 'S', 2000});
  std::optional<Sample> s = c->CollectOnce(kT0 + 1s);
  ASSERT_TRUE(s);
  EXPECT_EQ(Value(*s, "os.ps.db.user_us"), 0);
  Put({10, "db", 260, 0, 10, 1, "", 'S', 2000});
  s = c->CollectOnce(kT0 + 2s);
  // Between the two scans of the new process, utime grows 260 - 250 = 10 ticks, which is 100000
  // µs.
  EXPECT_EQ(Value(*s, "os.ps.db.user_us"), 10 * 10000);
}

TEST_F(ProcessCollectorTest, WithoutSystemMetricsOnlyTheAgentFamily) {
  Put({10, "db", 100, 50, 5000, 3});
  process::MonitorOptions o;
  // With system metrics disabled, only totals, state counts and the tracked count are expected,
  // and db is not tracked.
  o.disableSystemMetrics = true;
  auto c = Make(o);
  c->CollectOnce(kT0);
  Put({10, "db", 200, 50, 5000, 3});
  std::optional<Sample> s = c->CollectOnce(kT0 + 1s);
  ASSERT_TRUE(s);
  for (const auto& [name, sp] : s->Points) {
    EXPECT_TRUE(name.starts_with("os.totals.ps.") || name.starts_with("os.ps.states.") ||
                name == "agents.hb_os_metrics.processes.tracked.count")
        << name;
  }
  EXPECT_EQ(Value(*s, "agents.hb_os_metrics.processes.tracked.count"), 0);
  // Totals still carry rates: utime going from 100 to 200 gives 100 ticks.
  EXPECT_EQ(Value(*s, "os.totals.ps.user_us"), 100 * 10000);

  // A family agent is tracked all the same.
  Put({20, "hb-agent-007", 0, 0, 0, 0});
  s = c->CollectOnce(kT0 + 2s);
  EXPECT_EQ(Value(*s, "agents.hb_os_metrics.processes.tracked.count"), 1);
  // Dashes in the program name become underscores in metric names.
  EXPECT_EQ(Value(*s, "os.ps.hb_agent_007.count"), 1);
  // The first of the family gets no per-instance metrics.
  EXPECT_TRUE(NamesStartingWith(*s, "agents.hb_agent_007").empty());
}

TEST_F(ProcessCollectorTest, SiblingAgentsByTheHostIdTheyServe) {
  // Explicit lengths keep the embedded NULs that separate the arguments, as in a real cmdline
  // file.
  const std::string withId("hb-mysql-metrics\0--host-id=42\0", 30);
  const std::string withoutId("hb-mysql-metrics\0--log-level=5\0", 31);
  const std::string badId("hb-mysql-metrics\0--host-id=abc\0", 31);
  // The comm field holds 15 characters, one short of the program name the arguments carry.
  Put({30, "hb-mysql-metric", 10, 0, 100, 1, withId});
  Put({31, "hb-mysql-metric", 10, 0, 200, 1, withoutId});
  Put({32, "hb-mysql-metric", 10, 0, 400, 1, badId});
  auto c = Make();
  c->CollectOnce(kT0);
  Put({30, "hb-mysql-metric", 20, 0, 100, 1, withId});
  Put({31, "hb-mysql-metric", 40, 0, 200, 1, withoutId});
  Put({32, "hb-mysql-metric", 80, 0, 400, 1, badId});
  std::optional<Sample> s = c->CollectOnce(kT0 + 1s);
  ASSERT_TRUE(s);
  EXPECT_EQ(Value(*s, "agents.hb_mysql_metrics.host_ids.42.user_us"), 10 * 10000);
  EXPECT_EQ(Value(*s, "agents.hb_mysql_metrics.host_ids.42.bytes_virtual_mem"), 100);
  EXPECT_EQ(Value(*s, "agents.hb_mysql_metrics.host_ids.42.count"), 0);
  // The agent without --host-id is grouped under kHost. Its utime grows 40 - 10 = 30 ticks.
  EXPECT_EQ(Value(*s, "agents.hb_mysql_metrics.host_ids.777.user_us"), 30 * 10000);
  // The unparsable host ID leaves its process out, so two groups of 15 metrics each remain.
  EXPECT_EQ(NamesStartingWith(*s, "agents.hb_mysql_metrics.").size(), 2u * 15u);
  // The program as a whole, under its cut name.
  EXPECT_EQ(Value(*s, "os.ps.hb_mysql_metric.count"), 3);
  // Summed over all three processes: 10 + 30 + 70 = 110 ticks.
  EXPECT_EQ(Value(*s, "os.ps.hb_mysql_metric.user_us"), 110 * 10000);

  // --host-id counts only when it follows a NUL. A missing or zero value falls back to the given
  // default, and a value that does not parse yields nullopt.
  EXPECT_EQ(HostIdOfCommandLine(withId, 1), 42u);
  EXPECT_EQ(HostIdOfCommandLine(withoutId, 1), 1u);
  EXPECT_EQ(HostIdOfCommandLine(badId, 1), std::nullopt);
  EXPECT_EQ(HostIdOfCommandLine("--host-id=42", 1), 1u);  // at the very start: not an argument
  EXPECT_EQ(HostIdOfCommandLine(std::string("x\0--host-id=0\0", 14), 5), 5u);
  EXPECT_EQ(HostIdOfCommandLine("", 5), 5u);
}

TEST_F(ProcessCollectorTest, DescriptorCountsFollowThePolicy) {
  // Seven descriptors, so a counted value is told apart from the default of two.
  Put({10, "db", 100, 0, 5000, 3, "", 'S', 1000, 7});
  struct Case {
    process::DescriptorPolicy policy;
    std::string fileNr;
    double programFds;
  };
  // Auto counts per-process descriptors while the system has 3000 open files, but not at 25000.
  // Always and Never override that. The total from file-nr is expected in every case.
  const std::vector<Case> cases{
      {process::DescriptorPolicy::Auto, "3000\t0\t100000\n", 7},
      {process::DescriptorPolicy::Auto, "25000\t0\t100000\n", 0},  // too many files on the system
      {process::DescriptorPolicy::Always, "25000\t0\t100000\n", 7},
      {process::DescriptorPolicy::Never, "3000\t0\t100000\n", 0},
  };
  for (const auto& cs : cases) {
    Write("sys/fs/file-nr", cs.fileNr);
    process::MonitorOptions o;
    o.descriptors = cs.policy;
    // Each case gets a new collector, checked on its first tick. Descriptor counts are expected
    // there without a second scan.
    auto c = Make(o);
    std::optional<Sample> s = c->CollectOnce(kT0);
    ASSERT_TRUE(s);
    EXPECT_EQ(Value(*s, "os.ps.db.fd_count"), cs.programFds) << static_cast<int>(cs.policy) << " " << cs.fileNr;
    EXPECT_EQ(Value(*s, "os.totals.ps.fd_count"), std::stod(cs.fileNr)) << static_cast<int>(cs.policy);
  }
}

TEST_F(ProcessCollectorTest, TrackedSetStaysWithinMaxProcessesAndKeepsTheFamily) {
  process::MonitorOptions o;
  // At most three programs may be tracked at once.
  o.maxProcesses = 3;
  auto c = Make(o);
  // An agent of the family. It is expected to stay tracked every tick, though it never has load.
  Put({5, "hb-aggregator", 0, 0, 0, 0});
  for (int tick = 0; tick < 8; ++tick) {
    // Each tick another set of programs is the busiest.
    for (uint32_t i = 0; i < 12; ++i) {
      // Worked example: at tick 0 program i has load i, and at tick 1 load (i + 5) % 12. So p7
      // falls from 7 to 0 and p6 rises from 6 to 11.
      const uint64_t load = (i + static_cast<uint32_t>(tick) * 5) % 12;
      Put({100 + i, "p" + std::to_string(i), load * static_cast<uint64_t>(tick + 1), 0, load, load});
    }
    std::optional<Sample> s = c->CollectOnce(kT0 + std::chrono::seconds(tick));
    ASSERT_TRUE(s);
    EXPECT_LE(Value(*s, "agents.hb_os_metrics.processes.tracked.count"), 3) << tick;
    EXPECT_LE(c->Tracker().GetNumTracked(), 3);
    EXPECT_TRUE(c->Tracker().GetTrackedPrograms().contains("hb-aggregator")) << tick;
    EXPECT_TRUE(s->Has("os.ps.hb_aggregator.count")) << tick;
    // 15 metrics for each of two p programs; the aggregator holds the third slot.
    EXPECT_EQ(NamesStartingWith(*s, "os.ps.p").size(), 2u * 15u) << tick;
  }
}

TEST_F(ProcessCollectorTest, VanishedAndUnreadableProcessesDoNotLogPerProcessPerTick) {
  std::vector<std::string> lines;
  // The lambda holds the vector by reference, so output goes back to stderr before the test ends.
  log::UseOutput([&](std::string_view line) { lines.emplace_back(line); });
  const log::LogLevel level = log::GetLevel();
  log::SetLevel(log::LogLevel::Debug);

  for (uint32_t pid = 100; pid < 150; ++pid) {
    Put({pid, "worker", 1, 0, 10, 1});
    // io that cannot be read: not a file.
    fs::remove(tmp_.path() / std::to_string(pid) / "io");
    fs::create_directories(tmp_.path() / std::to_string(pid) / "io");
  }
  // A directory without its files: a process that ended after the listing.
  fs::create_directories(tmp_.path() / "200");
  auto c = Make();
  for (int tick = 0; tick < 10; ++tick) {
    std::optional<Sample> s = c->CollectOnce(kT0 + std::chrono::seconds(tick));
    ASSERT_TRUE(s);
    EXPECT_EQ(Value(*s, "os.totals.ps.count"), 50);
  }
  log::SetLevel(level);
  log::UseStderr();

  int ioLines = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("/200/"), std::string::npos) << l;
    if (l.find("couldn't read IO stats") != std::string::npos) ++ioLines;
  }
  // Back-off over ten ticks: at the first, the fourth and the ninth.
  EXPECT_EQ(ioLines, 3);
  bool counted = false;
  // One line per scan names a process and folds the other 49 failures into a count.
  for (const auto& l : lines) counted |= l.find("(and 49 more processes this scan)") != std::string::npos;
  EXPECT_TRUE(counted);
}

TEST_F(ProcessCollectorTest, AnUnlistableProcTreeIsAnError) {
  std::vector<std::string> logged;
  CollectorContext ctx{kHost, Roots::Under(tmp_.path().string()),
                       [&](const std::string& p, const std::string& e) { logged.push_back(p + " " + e); }};
  ctx.roots.proc = (tmp_.path() / "missing").string();
  ProcessStatusCollector c(ctx);
  // Start succeeds although the proc root does not exist; the failure only shows on collection.
  ASSERT_TRUE(c.Start());
  EXPECT_FALSE(c.CollectOnce(kT0));
  EXPECT_FALSE(c.CollectOnce(kT0 + 1s));  // within the back-off: not written
  ASSERT_EQ(logged.size(), 1u);
  // One message across two failing ticks, in exactly this form.
  EXPECT_EQ(logged[0], "proc/readdir: open " + ctx.roots.proc + ": No such file or directory");
}

}  // namespace
}  // namespace hb::collectors
