/*
 * Tests the TCP socket-state collector in three parts: parseProcNetTcp counting /proc/net/tcp rows
 * by their state column and flagging malformed lines, SocketStatusCollector choosing between an
 * injected kernel dump (Netlink mode) and the tcp/tcp6 tables (Fallback mode), and RunCollector
 * driving a self-paced collector. FakeDump scripts what each dump call returns and counts the
 * calls. Tree builds a throwaway proc tree and a CollectorContext rooted in it. In Fallback mode
 * the collector never calls the dump again. In the paced case the collector's throttler, not the
 * ticks, decides when runs start, and closing the tick queue ends the task.
 */
#include "collectors/sockets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "parse_support.hpp"
#include "runtime/task.hpp"
#include "support/temp_dir.hpp"

namespace hb::collectors {
namespace {

using namespace std::chrono_literals;
// Fixed collection time, a tenth of a second past a whole second; samples must carry TickTs of it.
const Time kT = Time(1700000000s) + 100ms;

// The header has no state in its fourth field; the "header only" case expects it to be neither
// counted nor reported as bad.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A socket row of /proc/net/tcp with the given state column (and more
// columns after the usual ones).
std::string Row(std::string_view state, std::string_view more = "") {
  // The state is the fourth whitespace-separated field, after the slot, local and remote
  // addresses; the rest fill the usual columns so a row is complete.
  return "   0: 0100007F:1F90 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  1000        0 12345 1 0000000000000000 100 0 0 10 0" +
         std::string(more) + "\n";
}

TEST(ProcNetTcp, CountsRowsByTheirStateColumn) {
  struct Case {
    const char* what;
    std::string text;
    // Slot i holds state i+1 read as two upper-case hex digits, so "01" lands in slot 0 and "0A"
    // (10) in slot 9.
    std::array<uint32_t, 11> states;
    std::vector<std::size_t> badLines;
  };
  std::array<uint32_t, 11> listen2{};
  listen2[9] = 2;
  std::array<uint32_t, 11> oneEach{};
  oneEach.fill(1);
  std::string everyState(kHeader);
  // One row for each state 01 through 0B fills all 11 slots with 1.
  for (const char* s : {"01", "02", "03", "04", "05", "06", "07", "08", "09", "0A", "0B"}) everyState += Row(s);
  // Out-of-range states ("00", "0C", "FF"), lower case ("0a") and other widths ("A", "00A") are
  // counted nowhere, yet are not reported as bad lines either.
  const std::vector<Case> cases{
      {"header only", std::string(kHeader), {}, {}},
      {"empty file", "", {}, {}},
      {"every state once", everyState, oneEach, {}},
      {"0A is listen, twice", std::string(kHeader) + Row("0A") + Row("0A"), listen2, {}},
      {"states out of range count nowhere",
       std::string(kHeader) + Row("00") + Row("0C") + Row("FF") + Row("0a") + Row("A") + Row("00A"), {}, {}},
      {"extra columns still make a row", std::string(kHeader) + Row("0A", " 7 extra") + Row("0A"), listen2,
       {}},
      {"missing columns: not a row, reported with its number",
       std::string(kHeader) + "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000\n" +
           Row("0A") + "only two\n" + Row("0A"),
       listen2,
       {1, 3}},
      {"blank lines and stray zeros are no news", std::string(kHeader) + "\n0\n0 0\n" + Row("0A") + Row("0A") + "0 0 0\n",
       listen2,
       {6}},
      {"a last line without its end is not used", std::string(kHeader) + Row("0A") + Row("0A") + "   9: 0100007F:1F90",
       listen2,
       {}},
  };
  for (const Case& c : cases) {
    const TcpTable t = parseProcNetTcp(c.text);
    EXPECT_EQ(t.states, c.states) << c.what;
    std::vector<std::size_t> bad;
    // Only the line numbers of the bad entries are compared.
    for (const auto& b : t.bad) bad.push_back(b.number);
    EXPECT_EQ(bad, c.badLines) << c.what;
  }
}

// A dump source that answers from a script and counts its calls.
struct FakeDump {
  // Call n uses codes[min(n, size-1)], so {0, 0, 1007, 0} answers 0, 0, 1007, then 0 forever; at
  // least one code is needed.
  std::vector<int> codes;  // one per call; the last repeats
  std::array<uint32_t, 11> states{};
  std::vector<std::pair<uint16_t, uint32_t>> ports;
  int calls = 0;
  SockDumpFunc Func() {
    // Captures this, so the FakeDump must outlive any collector given the function.
    return [this](SockCounters& c) {
      // Clearing first makes each call a fresh snapshot rather than adding to what the counters
      // held before.
      c.Clear();
      c.states = states;
      for (auto [p, n] : ports) c.ports[p] = n;
      const int code = codes[std::min<std::size_t>(static_cast<std::size_t>(calls), codes.size() - 1)];
      ++calls;
      return code;
    };
  }
};

// Creates proc/net under a temporary directory and points the context's roots there, with host 7
// to check on samples.
struct Tree {
  hb::testing::TempDir dir{"hb-sockets"};
  CollectorContext ctx;
  Tree() {
    std::filesystem::create_directories(dir.path() / "proc/net");
    ctx.host = 7;
    ctx.roots = Roots::Under(dir.path().string());
  }
  // Paths are relative to proc/, so "net/tcp" lands in the directory created above.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir.File("proc/" + rel)) << text; }
};

TEST(SocketStatus, NetlinkModeReportsStatesAndBusiestPorts) {
  Tree tree;
  FakeDump dump;
  // The third call returns 1007, a non-zero code that stands for a failed dump.
  dump.codes = {0, 0, 1007, 0};
  dump.states[0] = 5;
  dump.states[9] = 2;
  // Only 22 and 443 show up in the expected points; port 0, and 8080 with a count of 2, produce
  // none.
  dump.ports = {{0, 2}, {22, 3}, {443, 4}, {8080, 2}};
  SocketStatusCollector c(tree.ctx, dump.Func());

  TickOutcome o = RunToCompletion(c.Collect(kT));
  EXPECT_EQ(c.CurrentMode(), SocketStatusCollector::Mode::Netlink);
  EXPECT_EQ(o.report, Report::Ok);
  ASSERT_EQ(o.samples.size(), 1u);
  EXPECT_EQ(o.samples[0].Host, 7u);
  EXPECT_EQ(o.samples[0].Timestamp, TickTs(kT));
  auto expected = std::map<std::string, std::pair<double, char>>{
      {"os.net.socket.port.p22", {3, G}},
      {"os.net.socket.port.p443", {4, G}},
  };
  // Every state name gets a zero point first, so states with no sockets are still reported; two
  // are then overwritten.
  for (const char* name : kTcpStateNames) expected[std::string("os.net.socket.state.") + name] = {0, G};
  expected["os.net.socket.state.established"] = {5, G};
  expected["os.net.socket.state.listen"] = {2, G};
  EXPECT_EQ(points(o.samples[0]), expected);
  EXPECT_EQ(dump.calls, 1) << "the first dump decides the mode and serves as the first run";

  EXPECT_EQ(RunToCompletion(c.Collect(kT + 1s)).samples.size(), 1u);
  // A later failure: no sample, an error report, and the mode stays.
  o = RunToCompletion(c.Collect(kT + 2s));
  EXPECT_TRUE(o.samples.empty());
  EXPECT_EQ(o.report, Report::Error);
  // Fourth call returns 0 again, and the report goes back to Ok.
  o = RunToCompletion(c.Collect(kT + 3s));
  EXPECT_EQ(o.report, Report::Ok);
  EXPECT_EQ(c.CurrentMode(), SocketStatusCollector::Mode::Netlink);
}

TEST(SocketStatus, FallsBackToTheTablesForLifeWhenTheFirstDumpFailsOrFindsNothing) {
  struct Case {
    const char* what;
    std::vector<int> codes;
    uint32_t established;  // what the dump would count
  };
  // Either a failed first dump (code 5) or a first dump that counts zero established sockets
  // switches the collector to the tables for good.
  for (const Case& k : std::vector<Case>{{"first dump fails", {5, 0}, 9}, {"first dump finds nothing", {0, 0}, 0}}) {
    Tree tree;
    // Across both tables: two established, one listen, one time_wait ("06") and one closing
    // ("0B"), which the assertions below add up.
    tree.Write("net/tcp", std::string(kHeader) + Row("0A") + Row("01"));
    tree.Write("net/tcp6", std::string(kHeader) + Row("01") + Row("06") + Row("0B"));
    FakeDump dump;
    dump.codes = k.codes;
    dump.states[0] = k.established;
    SocketStatusCollector c(tree.ctx, dump.Func());
    for (int run = 0; run < 3; ++run) {
      TickOutcome o = RunToCompletion(c.Collect(kT + std::chrono::seconds(run)));
      dump.states[0] = 9;  // sockets appearing later change nothing
      EXPECT_EQ(c.CurrentMode(), SocketStatusCollector::Mode::Fallback) << k.what;
      // Fallback mode reports Warn on every run, not only the first.
      EXPECT_EQ(o.report, Report::Warn) << k.what;
      ASSERT_EQ(o.samples.size(), 1u) << k.what;
      const auto p = points(o.samples[0]);
      // Eleven state points and no port points: the tables give no port counts.
      EXPECT_EQ(p.size(), 11u) << k.what << ": states only, no ports";
      EXPECT_EQ(p.at("os.net.socket.state.established").first, 2) << k.what;
      EXPECT_EQ(p.at("os.net.socket.state.listen").first, 1) << k.what;
      EXPECT_EQ(p.at("os.net.socket.state.time_wait").first, 1) << k.what;
      EXPECT_EQ(p.at("os.net.socket.state.closing").first, 1) << k.what;
    }
    EXPECT_EQ(dump.calls, 1) << k.what << ": no dump after the first";
  }
}

// Only tcp6 exists; the missing tcp table adds nothing, and collection does not fail.
TEST(SocketStatus, MissingTableCountsFromTheOtherOne) {
  Tree tree;
  tree.Write("net/tcp6", std::string(kHeader) + Row("0A"));
  // An empty dump function: the count still comes from the tables.
  SocketStatusCollector c(tree.ctx, SockDumpFunc());
  std::optional<Sample> s = c.CollectOnce(kT);
  ASSERT_TRUE(s);
  EXPECT_EQ(points(*s).at("os.net.socket.state.listen").first, 1);
}

// Without a dump function the collector is in Fallback mode and is paced by its own throttler.
TEST(SocketStatus, CapturedTreeHasNoKernelDump) {
  Tree tree;
  tree.Write("net/tcp", std::string(kHeader) + Row("0A"));
  SocketStatusCollector c(tree.ctx);
  EXPECT_TRUE(c.CollectOnce(kT));
  EXPECT_EQ(c.CurrentMode(), SocketStatusCollector::Mode::Fallback);
  EXPECT_NE(c.Throttler(), nullptr) << "paced by its throttler";
}

// A collector that paces itself with a throttler of a 20 ms target: runs
// start on its grid, whatever the ticks do, and the ticks only end the task.
class PacedCollector final : public Collector {
 public:
  // The task owns the collector and frees it when it returns.
  explicit PacedCollector(std::vector<Time>& runs) : runs(runs) {}
  // The 2 ms sleep is why every start lands 2 ms past a multiple of 20 ms in the test below.
  std::optional<Sample> CollectOnce(Time t) override {
    // Runs shorter than a millisecond count as one, which moves the next
    // start off the grid by the difference.
    std::this_thread::sleep_for(2ms);
    runs.push_back(t);
    Sample s;
    // The value is the number of runs so far, giving each sample a distinct point.
    Put(s, "runs", static_cast<double>(runs.size()), 'g');
    return s;
  }
  // Forcing Warn makes each run publish "Warn" to the status state, which the test counts one per
  // run.
  TickOutcome Tick(Time t) override {
    TickOutcome o = Collector::Tick(t);
    o.report = Report::Warn;
    return o;
  }
  // A non-null throttler is what makes RunCollector pace the runs instead of following the ticks.
  MAThrottler* Throttler() override { return &throttler; }

  // The 20 ms first argument is the grid the test checks starts against.
  MAThrottler throttler{20ms, 200ms, 66, NewMovingAverage(5)};
  // The vector belongs to the test and outlives the collector owned by the task.
  std::vector<Time>& runs;
};

// Three ticks, then 150 ms of pacing, then the close; with a queue of capacity 1 each Send waits
// until the task has taken the previous tick.
asio::awaitable<void> FeedTicksThenClose(Queue<ticker::Tick> ticks) {
  for (int i = 0; i < 3; ++i) co_await ticks.Send(ticker::Tick(std::chrono::seconds(i)));
  co_await Sleep(150ms);
  ticks.Close();
}

TEST(SocketStatus, SelfPacedCollectorRunsOnItsThrottlersGridUntilTheTicksEnd) {
  std::vector<Time> runs;
  auto paced = std::make_unique<PacedCollector>(runs);
  Queue<Sample> out(100);
  // Capacity 1 keeps the feeder in step with the collector task.
  Queue<ticker::Tick> ticks(1);
  std::shared_ptr<status::State> state = status::Start("stats.Paced");
  std::vector<std::string> reports;
  // Collects every report string the task publishes, in order.
  state->Subscribe([&](const std::string& s) { reports.push_back(s); });
  asio::io_context io;
  bool returned = false;
  // The handler marks the task finished and rethrows any exception, so a throwing task fails the
  // test instead of going unnoticed.
  asio::co_spawn(io, RunCollector(out, ticks, state, std::move(paced)), [&](std::exception_ptr e) {
    returned = true;
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(io, FeedTicksThenClose(ticks), asio::detached);
  // The 5 s limit keeps the test from hanging if closing the queue does not end the task.
  io.run_for(5s);
  ASSERT_TRUE(returned) << "closing the tick queue did not end the task";
  ASSERT_GE(runs.size(), 2u) << "150 ms at a 20 ms target";
  // About 150 / 20 = 7.5 paced runs fit; more than 9 would mean ticks were also starting runs.
  EXPECT_LE(runs.size(), 9u) << "ticks do not start runs";
  for (Time t : runs) EXPECT_EQ(t.time_since_epoch() % 20ms, 2ms) << "a run off the grid";
  // One sample per run, none per tick.
  EXPECT_EQ(out.Size(), runs.size());
  EXPECT_EQ(reports, std::vector<std::string>(runs.size(), "Warn"));
  // Ends the status state started for this test.
  state->Exit();
}

}  // namespace
}  // namespace hb::collectors
