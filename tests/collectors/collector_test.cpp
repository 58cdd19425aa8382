/*
 * Tests the /proc collectors: the stat-file check and its log lines, direct CollectOnce calls, and
 * each table collector run as a coroutine task on hand-fed ticks. A scenario starts the task in a
 * per-test temporary directory used as /proc and rewrites files between ticks. After each tick it
 * yields until the task reports a check-in state, then takes a sample if one was sent. Tests check
 * samples, captured log lines and the ordered states, including warning back-off and collectors
 * that give up when files are missing at start. Closing the tick queue ends a task.
 */
#include "collectors/collector.hpp"
#include "collectors/cpu.hpp"
#include "collectors/table.hpp"

#include "log/log.hpp"
#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace hb::collectors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kFixtures = fs::path(HB_FIXTURES_DIR) / "proc";
constexpr uint64_t kHost = 7;
// Ticks come a little after the whole second; the sample carries the second.
const Time kT0 = Time(1700000000s) + 3ms;
// at(13) is 1700000013 s plus 3 ms, which samples carry as Ts(1700000013).
Time at(int64_t second) { return kT0 + std::chrono::seconds(second); }

// Captures the log lines (without date and time) for one test.
class CollectorTest : public ::testing::Test {
 protected:
  // Info level passes both INFO and WARN lines. The regex strips the leading date and time so
  // lines compare exactly. The directory name holds the pid and test name, and any leftover copy
  // is removed first.
  void SetUp() override {
    hb::log::SetLevel(hb::log::LogLevel::Info);
    hb::log::UseOutput([this](std::string_view line) {
      static const std::regex stamp(R"(^[0-9/]+ [0-9:]+ )");
      lines_.push_back(std::regex_replace(std::string(line), stamp, ""));
    });
    dir_ = fs::path(::testing::TempDir()) /
           ("collectors_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Restores stderr so no later log line reaches this fixture's vector after it is gone.
  void TearDown() override {
    hb::log::UseStderr();
    fs::remove_all(dir_);
  }

  // Lines written since the last call.
  std::vector<std::string> takeLines() { return std::exchange(lines_, {}); }

  std::vector<std::string> lines_;
  fs::path dir_;
};

// --- validStatFile ---------------------------------------------------------

TEST_F(CollectorTest, ValidStatFile) {
  // A missing file gives false and one INFO line naming the function and path.
  const std::string missing = (dir_ / "diskstats").string();
  EXPECT_FALSE(validStatFile("GetDisksStatus", missing));
  EXPECT_THAT(takeLines(), ElementsAre("[INFO] pid[" + std::to_string(::getpid()) + "] GetDisksStatus: " + missing +
                                       " does not exist; exiting\n"));

  // A directory gives false with a read error.
  EXPECT_FALSE(validStatFile("GetDisksStatus", dir_.string()));
  EXPECT_THAT(takeLines(), ElementsAre(HasSubstr("] GetDisksStatus: cannot read " + dir_.string() +
                                                 "; exiting: read " + dir_.string() + ": Is a directory\n")));

  const std::string empty = (dir_ / "empty").string();
  std::ofstream(empty).close();
  EXPECT_FALSE(validStatFile("GetDisksUsage", empty));
  EXPECT_THAT(takeLines(), ElementsAre(HasSubstr("] GetDisksUsage: " + empty + " is empty; exiting\n")));

  // A readable, non-empty file passes with nothing logged.
  EXPECT_TRUE(validStatFile("GetDisksStatus", (kFixtures / "x86-4cpu/stat").string()));
  EXPECT_TRUE(takeLines().empty());
}

// --- One tick without a queue ------------------------------------------------

TEST_F(CollectorTest, CollectOnceKeepsThePreviousCpuTimes) {
  std::vector<std::string> logged;
  // The context gives the host, the directory read as /proc and a logger taking prefix and error.
  CpuStatusCollector c({kHost, Roots{(kFixtures / "x86-4cpu").string()},
                        [&](const std::string& p, const std::string& e) { logged.push_back(p + " " + e); }});
  // With no earlier counters, utilisation is averaged since boot, and the counters read are kept
  // for the next call.
  auto first = c.CollectOnce(at(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, kHost);
  EXPECT_EQ(first->Timestamp, Ts(1700000000));
  EXPECT_EQ(first->Get("os.cpu.util_pml").Value, 144);
  EXPECT_EQ(c.PrevTotal(), 149159e4);
  EXPECT_EQ(c.PrevIdle(), 880123e4);
  // The same file is read again, so no counter moved.
  auto second = c.CollectOnce(at(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Timestamp, Ts(1700000001));
  EXPECT_EQ(second->Get("os.cpu.util_pml").Value, 0);  // nothing advanced
  EXPECT_TRUE(logged.empty());
}

TEST_F(CollectorTest, CollectOnceLogsParseFailures) {
  std::vector<std::string> logged;
  fs::copy_file(kFixtures / "cpu-edge/cpuinfo-bad-mhz", dir_ / "cpuinfo");
  CpuFreqCollector c({kHost, Roots{dir_.string()},
                      [&](const std::string& p, const std::string& e) { logged.push_back(p + " " + e); }});
  // Both calls fail on the unparsable MHz value, yet the logger runs only once.
  EXPECT_FALSE(c.CollectOnce(at(0)));
  EXPECT_FALSE(c.CollectOnce(at(1)));
  EXPECT_THAT(logged, ElementsAre(R"(proc-freq/parse: Error parsing /proc/cpuinfo - cpu MHz line: strconv.ParseFloat: parsing "fast": invalid syntax)"));
  EXPECT_FALSE(c.File().ParseLog().IsFirstError());  // two failures seen
}

// --- The collector tasks, driven by hand-fed ticks ---------------------------

struct Harness {
  // Every state the task stores is appended to states, which is how tick knows a tick was handled.
  explicit Harness(const std::string& name) : state(status::Start(name)) {
    state->Subscribe([this](const std::string& stored) { states.push_back(stored); });
  }
  // out holds up to 16 samples; ticks holds one tick.
  Queue<Sample> out{16};
  Queue<ticker::Tick> ticks{1};
  std::shared_ptr<status::State> state;
  std::vector<std::string> states;  // every check-in change, in order
  bool returned = false;
  std::exception_ptr failure;
};

// Reposts the coroutine to its executor, letting the collector task run before it resumes.
asio::awaitable<void> yieldOnce() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Feeds one tick and waits until the collector has reported on it. The
// sample it sent, if any.
asio::awaitable<std::optional<Sample>> tick(Harness& h, Time t) {
  // The 1000 yields bound the wait, so a silent collector fails the expectation instead of
  // hanging. TryReceive takes one sample and leaves any other for drain.
  const std::size_t before = h.states.size();
  co_await h.ticks.Send(t);
  for (int i = 0; i < 1000 && h.states.size() == before; ++i) co_await yieldOnce();
  EXPECT_EQ(h.states.size(), before + 1) << "no check-in report for the tick";
  co_return h.out.TryReceive();
}

// Closes the tick queue and waits for the task to return.
asio::awaitable<void> stop(Harness& h) {
  // Closing the queue ends the collector's loop; an exception the task ended with is rethrown
  // here.
  h.ticks.Close();
  for (int i = 0; i < 1000 && !h.returned; ++i) co_await yieldOnce();
  EXPECT_TRUE(h.returned) << "the collector did not return";
  if (h.failure) std::rethrow_exception(h.failure);
}

// Records that the task returned and any exception. h is captured by reference and must outlive
// the task.
void start(Harness& h, asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [&h](std::exception_ptr e) {
    h.returned = true;
    h.failure = e;
  });
}

// Should a scenario fail half-way, closes the tick queue so the collector
// returns and the event loop can finish.
asio::awaitable<void> guarded(Harness& h, asio::awaitable<void> scenario) {
  // Closing the ticks lets the collector finish so the event loop can return before the failure is
  // rethrown. Closed() skips the close when stop already did it.
  std::exception_ptr failure;
  try {
    co_await std::move(scenario);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!h.ticks.Closed()) h.ticks.Close();
    std::rethrow_exception(failure);
  }
}

// The task the agent runs for a collector of the table, reading the files of
// procDir as its /proc.
asio::awaitable<void> collect(const char* function, Harness& h, fs::path procDir) {
  // Looked up by function name and built with WarnLogger, so its warnings reach the captured
  // lines.
  const CollectorRow* row = FindCollector(function);
  if (row == nullptr) throw std::runtime_error(std::string("no collector ") + function);
  std::unique_ptr<Collector> c = row->make(CollectorContext{kHost, Roots{procDir.string()}, WarnLogger()});
  co_await RunCollector(h.out, h.ticks, h.state, std::move(c));
}

void run(Harness& h, asio::awaitable<void> scenario) { RunToCompletion(guarded(h, std::move(scenario))); }

// Truncates, so the new content fully replaces the old.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
}

asio::awaitable<void> cpusStatusScenario(Harness& h, fs::path dir, std::vector<std::string>* lines) {
  const fs::path stat = dir / "stat";
  fs::copy_file(kFixtures / "x86-4cpu/stat", stat);
  start(h, co_await asio::this_coro::executor, collect("GetCpusStatus", h, dir));

  // Second 0: the captured file; the utilisation is the average since boot.
  auto s = co_await tick(h, at(0));
  EXPECT_TRUE(s);
  if (!s) co_return;
  EXPECT_EQ(s->Host, kHost);
  EXPECT_EQ(s->Timestamp, Ts(1700000000));
  EXPECT_EQ(s->GetNumMetrics(), 18u);
  EXPECT_EQ(s->Get("os.cpu.util_pml").Value, 144);

  // Second 1: busy +300, idle +700 ticks.
  writeFile(stat, "cpu  102134 51 46207 880823 755 0 312 0 0 0\n");
  // 300 busy of 1000 ticks gives 300 per mille.
  s = co_await tick(h, at(1));
  EXPECT_TRUE(s);
  if (!s) co_return;
  EXPECT_EQ(s->Timestamp, Ts(1700000001));
  EXPECT_EQ(s->Get("os.cpu.util_pml").Value, 300);

  // Seconds 2..12: the file is gone. Every tick reports Error, warnings
  // back off (2, 5, 10), and the task keeps going.
  fs::remove(stat);
  lines->clear();
  for (int64_t sec = 2; sec <= 12; ++sec) {
    // Each failing tick reports Error and sends nothing; only three of the eleven open failures
    // are written.
    s = co_await tick(h, at(sec));
    EXPECT_FALSE(s);
  }
  const std::string warning = "[WARN] pid[" + std::to_string(::getpid()) + "] proc-stat/open: open " +
                              stat.string() + ": No such file or directory\n";
  EXPECT_EQ(*lines, std::vector<std::string>(3, warning));

  // Second 13: back. The previous values are those of second 1's sample.
  writeFile(stat, "cpu  102234 51 46207 881123 755 0 312 0 0 0\n");
  // From second 1's line, user rises from 102134 to 102234 and idle from 880823 to 881123.
  s = co_await tick(h, at(13));
  EXPECT_TRUE(s);
  if (!s) co_return;
  EXPECT_EQ(s->Timestamp, Ts(1700000013));
  EXPECT_EQ(s->Get("os.cpu.util_pml").Value, 250);  // 100 of 400

  // A one-word line: a parse failure, logged at once.
  lines->clear();
  writeFile(stat, "cpu  1 2 3 4\nbroken\n");
  // "broken" is a one-field line, so parsing fails and the error is written at once.
  s = co_await tick(h, at(14));
  EXPECT_FALSE(s);
  EXPECT_THAT(*lines, ElementsAre(HasSubstr("] proc-stat/parse: Unexpected number of elements in line from /proc/stat: 1\n")));
  co_await stop(h);
}

// One state per tick: OK at 0 and 1, Error from 2 to 12, OK at 13, Error at 14.
TEST_F(CollectorTest, GetCpusStatusEndToEnd) {
  Harness h("stats.GetCpusStatus");
  run(h, cpusStatusScenario(h, dir_, &lines_));
  std::vector<std::string> want{"OK", "OK"};
  want.insert(want.end(), 11, "Error");
  want.push_back("OK");
  want.push_back("Error");
  EXPECT_EQ(h.states, want);
  h.state->Exit();
}

// loadavg does not exist for seconds 0 to 4; this collector keeps running and reports Error.
asio::awaitable<void> missingAtStartScenario(Harness& h, fs::path dir, std::vector<std::string>* lines) {
  const fs::path loadavg = dir / "loadavg";
  start(h, co_await asio::this_coro::executor, collect("GetLoadavg", h, dir));
  for (int64_t sec = 0; sec <= 4; ++sec) {
    auto s = co_await tick(h, at(sec));
    EXPECT_FALSE(s);
  }
  EXPECT_FALSE(h.returned);  // a missing file does not end this collector
  EXPECT_THAT(*lines, ElementsAre(HasSubstr("] proc-loadavg/open: open " + loadavg.string() + ": No such file or directory\n"),
                                  HasSubstr("] proc-loadavg/open: open ")));  // seconds 0 and 3
  fs::copy_file(kFixtures / "x86-4cpu/loadavg", loadavg);
  auto s = co_await tick(h, at(5));
  EXPECT_TRUE(s);
  if (s) {
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Timestamp, Ts(1700000005));
    EXPECT_EQ(s->Get("os.cpu.loadavg").Value, 0.5);
    EXPECT_EQ(s->Get("os.cpu.loadavg").Type, kGaugeType);
  }
  // The success reset the back-off: the next failure is written at once.
  lines->clear();
  fs::remove(loadavg);
  s = co_await tick(h, at(6));
  EXPECT_FALSE(s);
  EXPECT_THAT(*lines, ElementsAre(HasSubstr("] proc-loadavg/open: open " + loadavg.string())));
  co_await stop(h);
}

TEST_F(CollectorTest, GetLoadavgWithTheFileMissingAtStart) {
  Harness h("stats.GetLoadavg");
  run(h, missingAtStartScenario(h, dir_, &lines_));
  EXPECT_THAT(h.states, ElementsAre("Error", "Error", "Error", "Error", "Error", "OK", "Error"));
  h.state->Exit();
  // Exit stores the final state.
  EXPECT_EQ(h.state->Get(), "Exited");
}

// Both ticks fail on the bad MHz line, but only the first is logged.
asio::awaitable<void> freqScenario(Harness& h, fs::path dir, std::vector<std::string>* lines) {
  const fs::path cpuinfo = dir / "cpuinfo";
  fs::copy_file(kFixtures / "cpu-edge/cpuinfo-bad-mhz", cpuinfo);
  start(h, co_await asio::this_coro::executor, collect("GetCpusFreq", h, dir));
  auto s = co_await tick(h, at(0));
  EXPECT_FALSE(s);
  s = co_await tick(h, at(1));
  EXPECT_FALSE(s);
  EXPECT_THAT(*lines, ElementsAre(HasSubstr("] proc-freq/parse: Error parsing /proc/cpuinfo - cpu MHz line: ")));
  // copy_file without overwrite options fails when the target exists, so the old file goes first.
  fs::remove(cpuinfo);
  fs::copy_file(kFixtures / "x86-4cpu/cpuinfo", cpuinfo);
  s = co_await tick(h, at(2));
  EXPECT_TRUE(s);
  if (s) {
    EXPECT_EQ(s->Timestamp, Ts(1700000002));
    EXPECT_EQ(s->Get("os.cpu.freq_mhz").Value, 9300.5);
  }
  // The samples keep flowing while nobody has taken them yet.
  s = co_await tick(h, at(3));
  EXPECT_TRUE(s);
  co_await stop(h);
}

TEST_F(CollectorTest, GetCpusFreqRecoversFromAParseFailure) {
  Harness h("stats.GetCpusFreq");
  run(h, freqScenario(h, dir_, &lines_));
  EXPECT_THAT(h.states, ElementsAre("Error", "Error", "OK", "OK"));
  h.state->Exit();
}

// Feeds one tick to a collector that is expected to give up on it, and waits
// for its task to return.
asio::awaitable<void> tickUntilReturned(Harness& h, Time t) {
  co_await h.ticks.Send(t);
  for (int i = 0; i < 1000 && !h.returned; ++i) co_await yieldOnce();
  EXPECT_TRUE(h.returned) << "the collector did not return";
}

// meminfo exists but vmstat does not. The first tick logs the open failure and the exit, sends
// nothing and ends the task.
asio::awaitable<void> memGivesUpScenario(Harness& h, fs::path dir, std::vector<std::string>* lines) {
  fs::copy_file(kFixtures / "mem-edge/meminfo", dir / "meminfo");
  start(h, co_await asio::this_coro::executor, collect("GetMemStatus", h, dir));
  co_await tickUntilReturned(h, at(0));
  EXPECT_FALSE(h.out.TryReceive());
  EXPECT_THAT(*lines, ElementsAre(HasSubstr("] proc-vmstat/open: open " + (dir / "vmstat").string() +
                                            ": No such file or directory\n"),
                                  HasSubstr("] GetMemStatus: cannot open /proc/meminfo or /proc/vmstat; exiting\n")));
  // stop runs only if the task is still going, so run can finish.
  if (!h.returned) co_await stop(h);
}

TEST_F(CollectorTest, GetMemStatusGivesUpWhenVmstatIsMissingAtStart) {
  Harness h("stats.GetMemStatus");
  run(h, memGivesUpScenario(h, dir_, &lines_));
  EXPECT_TRUE(h.states.empty());  // no check-in report: the task ends
  h.state->Exit();
}

// Both files are read at first. Losing vmstat later fails only its ticks, and rewriting it brings
// back its value, 13.
asio::awaitable<void> memKeepsGoingScenario(Harness& h, fs::path dir, std::vector<std::string>* lines) {
  fs::copy_file(kFixtures / "mem-edge/meminfo", dir / "meminfo");
  fs::copy_file(kFixtures / "mem-edge/vmstat", dir / "vmstat");
  start(h, co_await asio::this_coro::executor, collect("GetMemStatus", h, dir));
  auto s = co_await tick(h, at(0));
  EXPECT_TRUE(s);
  if (s) {
    EXPECT_EQ(s->Get("os.mem.pages_swapped_in").Value, 12);
  }
  // Once both files have been read, losing one fails only its ticks.
  fs::remove(dir / "vmstat");
  s = co_await tick(h, at(1));
  EXPECT_FALSE(s);
  EXPECT_FALSE(h.returned);
  EXPECT_THAT(*lines, ElementsAre(HasSubstr("] proc-vmstat/open: open ")));
  writeFile(dir / "vmstat", "pswpin 13\n");
  s = co_await tick(h, at(2));
  EXPECT_TRUE(s);
  if (s) {
    EXPECT_EQ(s->Get("os.mem.pages_swapped_in").Value, 13);
  }
  co_await stop(h);
}

TEST_F(CollectorTest, GetMemStatusKeepsGoingOnceItHasReadTheFiles) {
  Harness h("stats.GetMemStatus");
  run(h, memKeepsGoingScenario(h, dir_, &lines_));
  EXPECT_THAT(h.states, ElementsAre("OK", "Error", "OK"));
  h.state->Exit();
}

// Every sample the collector has sent so far.
std::vector<Sample> drain(Harness& h) {
  std::vector<Sample> got;
  while (auto s = h.out.TryReceive()) got.push_back(std::move(*s));
  return got;
}

// snmp, missing at start, is logged once and never reopened. A tick can send an interface sample
// and then a netstat one; tick returns the first and drain the rest. veth interfaces are left out,
// and os.net.rx_bytes totals the interfaces read.
asio::awaitable<void> netScenario(Harness& h, fs::path dir, std::vector<std::string>* lines) {
  fs::create_directories(dir / "net");
  fs::copy_file(kFixtures / "net-edge/dev", dir / "net/dev");
  fs::copy_file(kFixtures / "net-edge/netstat", dir / "net/netstat");
  start(h, co_await asio::this_coro::executor, collect("GetNetStatus", h, dir));

  // Second 0: interfaces and netstat; snmp is missing and never tried again.
  auto first = co_await tick(h, at(0));
  std::vector<Sample> got = drain(h);
  EXPECT_TRUE(first);
  EXPECT_EQ(got.size(), 1u);  // the netstat sample behind the interface one
  if (first) {
    EXPECT_EQ(first->Get("os.net.br_4f2a.rx_bytes").Value, 7);
    EXPECT_EQ(first->Get("os.net.eth0.tx_bytes").Value, 2000);
    EXPECT_FALSE(first->Has("os.net.veth1a2b.rx_bytes"));
    EXPECT_EQ(first->Get("os.net.rx_bytes").Value, 1107);
  }
  EXPECT_THAT(*lines, ElementsAre(HasSubstr("] proc-net-snmp/open: open ")));

  // Second 1: snmp appears but stays unread; eth0 is gone and lo was
  // re-created, its counters starting again: sent as read.
  fs::copy_file(kFixtures / "net-edge/snmp", dir / "net/snmp");
  writeFile(dir / "net/dev",
            "h1\nh2\n  lo: 5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n");
  auto second = co_await tick(h, at(1));
  got = drain(h);
  EXPECT_TRUE(second);
  EXPECT_EQ(got.size(), 1u);
  for (const auto& s : got) EXPECT_FALSE(s.Has("os.netstat.tcp.activeopens"));
  if (second) {
    EXPECT_EQ(second->Get("os.net.lo.rx_bytes").Value, 5);
    EXPECT_EQ(second->Get("os.net.rx_bytes").Value, 5);
    EXPECT_FALSE(second->Has("os.net.eth0.rx_bytes"));
  }

  // Second 2: a broken interface file fails the tick; netstat still goes out.
  writeFile(dir / "net/dev", "h1\nh2\n");
  // With only its two header lines, the interface read fails and the tick reports Error; the
  // sample returned is the netstat one.
  auto third = co_await tick(h, at(2));
  EXPECT_TRUE(third);
  if (third) {
    EXPECT_FALSE(third->Has("os.net.rx_bytes"));
    EXPECT_EQ(third->Get("os.netstat.tcpext.tw").Value, 4);
  }
  co_await stop(h);
}

TEST_F(CollectorTest, GetNetStatusReadsEachFileItCouldOpenAtStart) {
  Harness h("stats.GetNetStatus");
  run(h, netScenario(h, dir_, &lines_));
  // The third tick reports Error, though its netstat sample went out.
  EXPECT_THAT(h.states, ElementsAre("OK", "OK", "Error"));
  h.state->Exit();
}

// With no files, the first tick writes four lines, ending with the exit line, and the task returns
// without a sample.
asio::awaitable<void> netGivesUpScenario(Harness& h, fs::path dir, std::vector<std::string>* lines) {
  start(h, co_await asio::this_coro::executor, collect("GetNetStatus", h, dir));
  co_await tickUntilReturned(h, at(0));
  EXPECT_FALSE(h.out.TryReceive());
  EXPECT_EQ(lines->size(), 4u);
  if (!lines->empty()) {
    EXPECT_THAT(lines->back(), HasSubstr("] GetNetStatus: cannot open /proc/net/{dev,snmp,netstat}; exiting\n"));
  }
  if (!h.returned) co_await stop(h);
}

TEST_F(CollectorTest, GetNetStatusGivesUpWhenNoFileOpensAtStart) {
  Harness h("stats.GetNetStatus");
  run(h, netGivesUpScenario(h, dir_, &lines_));
  EXPECT_TRUE(h.states.empty());
  h.state->Exit();
}

// The queue closes before any tick, so the task ends with no state and no sample.
asio::awaitable<void> closedAtOnceScenario(Harness& h) {
  start(h, co_await asio::this_coro::executor,
        collect("GetCpusStatus", h, kFixtures / "x86-4cpu"));
  co_await stop(h);
}

TEST_F(CollectorTest, AClosedTickQueueEndsTheTaskWithoutAReport) {
  Harness h("stats.GetCpusStatus");
  run(h, closedAtOnceScenario(h));
  EXPECT_TRUE(h.states.empty());
  EXPECT_FALSE(h.out.TryReceive());
  h.state->Exit();
}

}  // namespace
}  // namespace hb::collectors
