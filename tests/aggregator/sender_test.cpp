/*
 * Runs the aggregator senders end to end against fakes: the stream loop against a FakeAggregator
 * on a Unix socket, the paced loop and the text loop against a loopback UDP reader, and the
 * chooser that picks one of several URIs. Each coroutine fills a bounded Queue<Sample>, closes it,
 * and waits for the sender to put the value 1 back into the one-slot token queue, which marks its
 * exit. It then collects what arrived and checks counts per sample second. The receiving fake is
 * built before the sender starts, and closing the sample queue is what ends the sender. Log lines
 * are captured with CapturedLog to check the counters each loop reports.
 */
#include "aggregator/sender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "aggregator/client.hpp"
#include "helpers.hpp"
#include "runtime/task.hpp"
#include "status/checkin.hpp"

namespace hb::aggregator {
namespace {

using namespace aggrtest;
using namespace ::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each sample gets its own second counted from here, so the seconds key the samples in ByTs.
constexpr uint32_t kTs = 1700000000;
const std::string kAgent = "hb-os-metrics";
// This is the self-metric for kAgent: the first test shows dashes and dots turn into underscores,
// the name is lowercased, and it sits between "agents." and ".metrics_sent.count".
const std::string kSelf = "agents.hb_os_metrics.metrics_sent.count";

TEST(SelfMetric, NamedAfterTheScrubbedAgentName) {
  EXPECT_EQ(selfMetricName("hb-os-metrics"), kSelf);
  EXPECT_EQ(selfMetricName("My.Agent"), "agents.my_agent.metrics_sent.count");
  // An empty agent name gives an empty self-metric name, and DrainBeforeStart shows that no
  // self-metric is then added at all.
  EXPECT_EQ(selfMetricName(""), "");
}

// Metrics received, by sample time stamp.
using ByTs = std::map<uint32_t, std::vector<Observation>>;

// Takes frames until `metrics` observations came (or nothing more comes).
awaitable<ByTs> CollectFrames(Queue<Frame> frames, std::size_t metrics, std::size_t maxFrame) {
  ByTs got;
  std::size_t n = 0;
  // Counts observations rather than frames, because one sample's metrics may be spread over
  // several frames; the 20 s limit ends a short delivery with a failure instead of a hang.
  while (n < metrics) {
    auto f = co_await ReceiveWithin(frames, 20s);
    if (!f) {
      ADD_FAILURE() << "only " << n << " of " << metrics << " metrics arrived";
      break;
    }
    EXPECT_GT(f->length, 0u) << "malformed frame";
    EXPECT_LE(f->length, maxFrame);
    // Observations are grouped by their time stamp, which tells the samples apart because each
    // test gives every sample its own second.
    for (auto& o : f->obs) got[o.Timestamp.value].push_back(std::move(o));
    n += f->obs.size();
  }
  co_return got;
}

// --- Unix stream loop ------------------------------------------------------------

awaitable<void> StreamDelivery(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  // 30 samples of 301 observations give at most 9030 frames, far below this capacity, so the fake
  // never waits on the queue.
  Queue<Frame> frames(100000);
  FakeAggregator aggr(ex, path, frames);
  Queue<Sample> samples(400);
  // The token queue holds one slot; the sender puts 1 into it when it exits, on every exit path
  // these tests take.
  Queue<int> token(1);
  // Spawned rather than awaited, so this coroutine can feed samples while the loop runs.
  asio::co_spawn(ex, SendGobsToAggregator(samples, token, path, kAgent, log::CurrentWriter()), ReportFailure);
  for (uint32_t i = 0; i < 30; ++i) {
    // Host 42 with 300 metrics each, one sample per second from kTs to kTs+29.
    co_await samples.Send(MakeSample(42, Ts(kTs + i), 300, "os.test.stream.delivery.metric"));
  }
  samples.Close();
  EXPECT_TRUE((co_await ReceiveWithin(token, 20s)).has_value()) << "no token back";
  EXPECT_TRUE(samples.Drained());

  // 30 samples times 300 metrics plus one self-metric each gives 9030 observations, and every
  // frame must be at most kMaxStreamFrame bytes.
  auto got = co_await CollectFrames(frames, 30 * 301, kMaxStreamFrame);
  EXPECT_EQ(got.size(), 30u);
  for (auto& [ts, obs] : got) {
    EXPECT_EQ(obs.size(), 301u) << "sample " << ts;
    std::set<std::string> names;
    for (auto& o : obs) {
      EXPECT_EQ(o.Host, 42u);
      names.insert(o.Name);
      if (o.Name == kSelf) {
        // The self-metric's value is the number of metrics the sample carried, here 300, and it
        // does not count itself.
        EXPECT_EQ(o.Value, 300);
        EXPECT_EQ(o.Type, kCountType);
      }
    }
    // 301 distinct names show that no metric arrived twice and that the self-metric does not clash
    // with a sample metric.
    EXPECT_EQ(names.size(), 301u);
    EXPECT_TRUE(names.count(kSelf));
  }
}

TEST(StreamLoop, DeliversEverySampleInFramesOfAtMost7735Bytes) {
  TempDir dir;
  RunToCompletion(StreamDelivery(dir.File("ipc.gob")));
}

awaitable<void> DrainBeforeStart(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  Queue<Frame> frames(100000);
  FakeAggregator aggr(ex, path, frames);
  Queue<Sample> samples(400);
  Queue<int> token(1);
  // Everything is queued and the queue closed before the sender runs.
  for (uint32_t i = 0; i < 400; ++i) EXPECT_TRUE(samples.TrySend(MakeSample(1, Ts(kTs + i), 5)));
  samples.Close();
  // Awaited directly, so it returns only after the closed queue has been drained.
  co_await SendGobsToAggregator(samples, token, path, "", log::CurrentWriter());
  EXPECT_EQ(token.TryReceive(), 1);
  // 400 samples of 5 metrics each, with no self-metric because the agent name is empty.
  auto got = co_await CollectFrames(frames, 400 * 5, kMaxStreamFrame);
  EXPECT_EQ(got.size(), 400u);
  for (auto& [ts, obs] : got) {
    EXPECT_EQ(obs.size(), 5u);  // no self-metric without an agent name
    for (auto& o : obs) EXPECT_THAT(o.Name, Not(HasSubstr("agents.")));
  }
}

TEST(StreamLoop, ClosingTheQueueDrainsItAndGivesTheTokenBack) {
  TempDir dir;
  RunToCompletion(DrainBeforeStart(dir.File("s")));
}

awaitable<void> EmptyAndLongNamed(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  Queue<Frame> frames(1000);
  FakeAggregator aggr(ex, path, frames);
  Queue<Sample> samples(10);
  Queue<int> token(1);
  asio::co_spawn(ex, SendGobsToAggregator(samples, token, path, kAgent, log::CurrentWriter()), ReportFailure);
  // A braced temporary must not be handed to a coroutine parameter inside a
  // co_await with g++ 12: it is moved bitwise, which breaks an empty map.
  Sample empty{7, Ts(kTs), {}};
  co_await samples.Send(std::move(empty));  // nothing to send, no self-metric
  auto s = MakeSample(7, Ts(kTs + 1), 2);
  // The 300-byte name has to be dropped, which the log checks in the test below confirm.
  s.Add(Specimen{std::string(300, 'x'), 1, kGaugeType});
  co_await samples.Send(std::move(s));
  samples.Close();
  co_await token.Receive();
  // Three observations are expected: the two short metrics and the self-metric.
  auto got = co_await CollectFrames(frames, 3, kMaxStreamFrame);
  // The empty sample produced nothing at all, not even a self-metric.
  EXPECT_EQ(got.count(kTs), 0u);
  EXPECT_EQ(got[kTs + 1].size(), 3u);  // the long name dropped; the self-metric counts it
  for (auto& o : got[kTs + 1]) {
    if (o.Name == kSelf) {
      // The value is 3: the dropped metric still counts among the sample's metrics.
      EXPECT_EQ(o.Value, 3);
    }
  }
}

TEST(StreamLoop, SkipsEmptySamplesAndDropsNamesTooLongForAFrame) {
  TempDir dir;
  CapturedLog log;
  RunToCompletion(EmptyAndLongNamed(dir.File("s")));
  EXPECT_THAT(log.Containing("dropping metric \"xxx"), SizeIs(1));
  EXPECT_THAT(log.Containing("(last error: metric name of 300 bytes is too long for a frame)"), SizeIs(1));
}

awaitable<void> Reconnect(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  Queue<Frame> frames(1000);
  auto first = std::make_unique<FakeAggregator>(ex, path, frames);
  Queue<Sample> samples(1);  // a send returns once the one before it was taken
  Queue<int> token(1);
  asio::co_spawn(ex, SendGobsToAggregator(samples, token, path, "", log::CurrentWriter()), ReportFailure);

  co_await samples.Send(MakeSample(1, Ts(1), 5));
  // Waits until the first sample is delivered, so a connection to the first aggregator exists
  // before it stops.
  auto got = co_await CollectFrames(frames, 5, kMaxStreamFrame);
  EXPECT_EQ(got[1].size(), 5u);

  // The aggregator goes away.
  first->Stop();
  for (uint32_t ts = 11; ts <= 13; ++ts) co_await samples.Send(MakeSample(1, Ts(ts), 5));
  // The third send returned: the sample of second 11 was taken and written
  // (and lost) before the one of 12 was taken.

  // It restarts on a new socket file under the same path.
  FakeAggregator second(ex, path, frames);
  for (uint32_t ts = 21; ts <= 23; ++ts) co_await samples.Send(MakeSample(1, Ts(ts), 5));
  samples.Close();
  co_await token.Receive();

  // Whatever of 12 and 13 got through comes before 21..23.
  ByTs later;
  // Done once seconds 21 to 23 each have all 5 metrics; frames for 12 and 13 may arrive or not and
  // are accepted either way.
  auto complete = [&] {
    for (uint32_t ts = 21; ts <= 23; ++ts) {
      if (later.count(ts) == 0 || later.at(ts).size() < 5) return false;
    }
    return true;
  };
  while (!complete()) {
    auto f = co_await ReceiveWithin(frames, 20s);
    if (!f) {
      ADD_FAILURE() << "samples after the restart did not arrive";
      co_return;
    }
    EXPECT_GT(f->length, 0u);
    for (auto& o : f->obs) later[o.Timestamp.value].push_back(o);
  }
  EXPECT_EQ(later.count(11), 0u) << "a frame written while the socket was gone arrived";
  for (uint32_t ts = 21; ts <= 23; ++ts) EXPECT_EQ(later[ts].size(), 5u) << ts;
  // A single connection to the second aggregator shows the loop reconnected once and then reused
  // that connection.
  EXPECT_EQ(second.Connections(), 1u);
}

TEST(StreamLoop, ReconnectsWhenTheSocketIsRecreated) {
  TempDir dir;
  CapturedLog log;
  RunToCompletion(Reconnect(dir.File("ipc.gob")));
  auto exiting = log.Containing("sendGobsToAggregatorStream(");
  ASSERT_THAT(exiting, SizeIs(1));
  // The write made while the socket was gone has to show up in the exiting line's error count.
  EXPECT_THAT(exiting[0], Not(HasSubstr("cntWriteErrors=0")));
}

// produced counts only the sends that returned, that is the samples the queue has taken in;
// closing the queue at the end lets the sender finish.
awaitable<void> Produce(Queue<Sample> samples, int limit, int* produced) {
  for (int i = 0; i < limit; ++i) {
    co_await samples.Send(MakeSample(1, Ts(kTs + i), 200, "os.test.stalled.aggregator.with.a.long.metric.name"));
    ++*produced;
  }
  samples.Close();
}

awaitable<void> Stalled(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  Queue<Frame> frames(100000);
  Signal reading;
  // This aggregator reads nothing until reading is closed, which BytesRead checks below.
  FakeAggregator aggr(ex, path, frames, reading);
  Queue<Sample> samples(10);
  Queue<int> token(1);
  asio::co_spawn(ex, SendGobsToAggregator(samples, token, path, "", log::CurrentWriter()), ReportFailure);
  constexpr int kLimit = 3000;
  int produced = 0;
  asio::co_spawn(ex, Produce(samples, kLimit, &produced), ReportFailure);

  // Another task keeps running while the producer is held back: wait until
  // the producer has made no progress for a good while.
  int ticks = 0;
  // stable counts the 2 ms ticks in a row with no change in produced; 50 such ticks mean about 100
  // ms without progress.
  int stable = 0;
  int last = -1;
  while (stable < 50 && produced < kLimit) {
    co_await Sleep(2ms);
    ++ticks;
    stable = produced == last ? stable + 1 : 0;
    last = produced;
  }
  EXPECT_LT(produced, kLimit) << "the sender never had to wait";
  // The producer is waiting on a full queue, not on some other step.
  EXPECT_EQ(samples.Size(), samples.Capacity());
  // Fifty or more ticks show that this coroutine kept running on the same executor while the
  // sender was blocked.
  EXPECT_GE(ticks, 50);
  EXPECT_EQ(aggr.BytesRead(), 0u);

  // The aggregator catches up: everything flows again and arrives.
  reading.Close();
  // After the release, 3000 samples of 200 metrics must drain, hence the longer limit.
  co_await ReceiveWithin(token, 60s);
  EXPECT_EQ(produced, kLimit);
  auto got = co_await CollectFrames(frames, kLimit * 200, kMaxStreamFrame);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kLimit));
}

TEST(StreamLoop, AStalledAggregatorHoldsTheProducersBackButNotTheLoop) {
  TempDir dir;
  RunToCompletion(Stalled(dir.File("s")));
}

awaitable<void> MissingSocket(std::string path) {
  Queue<Sample> samples(10);
  Queue<int> token(1);
  Sample s = MakeSample(1, Ts(kTs), 0);
  s.Add(Specimen{"m1", 1, kGaugeType});
  s.Add(Specimen{"m2", 2, kGaugeType});
  co_await samples.Send(std::move(s));
  samples.Close();
  co_await SendGobsToAggregator(samples, token, path, "a", log::CurrentWriter());
  EXPECT_EQ(token.TryReceive(), 1);
}

TEST(StreamLoop, ExitingLineCountsTheFailedWrite) {
  TempDir dir;
  CapturedLog log;
  const auto path = dir.File("missing.sock");
  RunToCompletion(MissingSocket(path));
  // m1, m2 and "agents.a.metrics_sent.count": 16 + 12 + 12 + 37 bytes.
  EXPECT_THAT(log.Containing("sendGobsToAggregatorStream(" + path +
                             ") (exiting): cntMetrics=3  cntBytes=77  cntWrites=1  cntWriteErrors=1 (last error: "
                             "UnixClient.Write: cannot connect)"),
              SizeIs(1));
}

// Totals of the counters over every matching line, with periodic and exiting lines counted apart.
struct StatsSum {
  uint64_t metrics = 0, bytes = 0, writes = 0, errors = 0;
  int statsLines = 0, exitingLines = 0;
};

StatsSum SumStats(const std::vector<std::string>& lines, const std::string& loop, const std::string& addr) {
  // Group 1 matches only on the exiting line; groups 2 to 5 are the four counters, and the last
  // error must be <nil>.
  const std::regex re(loop + "\\(" + addr +
                      "\\)( \\(exiting\\))?: cntMetrics=(\\d+)  cntBytes=(\\d+)  cntWrites=(\\d+)  "
                      "cntWriteErrors=(\\d+) \\(last error: <nil>\\)\n?$");
  StatsSum sum;
  for (const auto& l : lines) {
    if (l.find(loop + "(") == std::string::npos) continue;
    std::smatch m;
    // Every line of this loop must match the whole format, so any reported error fails the test.
    EXPECT_TRUE(std::regex_search(l, m, re)) << l;
    if (m.empty()) continue;
    (m[1].matched ? sum.exitingLines : sum.statsLines)++;
    sum.metrics += std::stoull(m[2]);
    sum.bytes += std::stoull(m[3]);
    sum.writes += std::stoull(m[4]);
    sum.errors += std::stoull(m[5]);
  }
  return sum;
}

awaitable<void> StatsTicks(std::string path, const CapturedLog* log) {
  auto ex = co_await asio::this_coro::executor;
  Queue<Frame> frames(100);
  FakeAggregator aggr(ex, path, frames);
  Queue<Sample> samples(10);
  Queue<int> token(1);
  asio::co_spawn(ex, SendGobsToAggregator(samples, token, path, "a", log::CurrentWriter()), ReportFailure);
  co_await samples.Send(MakeSample(1, Ts(kTs), 2));
  // Two metrics plus the self-metric for agent "a".
  co_await CollectFrames(frames, 3, kMaxStreamFrame);
  while (log->Containing("sendGobsToAggregatorStream(" + path + "): ").size() < 2) co_await Sleep(5ms);
  samples.Close();
  co_await token.Receive();
}

TEST(StreamLoop, StatisticsLinesReportAndResetTheCounters) {
  TempDir dir;
  CapturedLog log;
  const auto path = dir.File("s");
  const auto saved = StatsInterval;
  // StatsInterval is shared by the loop; it is shortened so that periodic lines come within
  // milliseconds, and restored afterwards.
  StatsInterval = 20ms;
  RunToCompletion(StatsTicks(path, &log));
  StatsInterval = saved;
  const auto sum = SumStats(log.Lines(), "sendGobsToAggregatorStream", path);
  EXPECT_GE(sum.statsLines, 2);
  EXPECT_EQ(sum.exitingLines, 1);
  // Each metric, byte and write is reported once over all lines.
  EXPECT_EQ(sum.metrics, 3u);
  EXPECT_EQ(sum.bytes, 16u + 2 * 27 + 37);  // two 17-byte names, one of 27
  EXPECT_EQ(sum.writes, 1u);
  EXPECT_EQ(sum.errors, 0u);
}

// --- Paced UDP loop --------------------------------------------------------------

awaitable<void> Paced() {
  auto ex = co_await asio::this_coro::executor;
  auto server = LoopbackUdp(ex);
  Queue<std::string> datagrams(100000);
  asio::co_spawn(ex, ReadDatagrams(&server, datagrams), ReportFailure);
  Queue<Sample> samples(400);
  Queue<int> token(1);
  asio::co_spawn(ex, SendGobsToAggregator(samples, token, UdpUri(server), kAgent, log::CurrentWriter()),
                 ReportFailure);
  // Samples of this second (held back and paced) and of earlier ones (sent at
  // once).
  const uint32_t now = Ts::Now().value;
  for (uint32_t i = 0; i < 20; ++i) co_await samples.Send(MakeSample(9, Ts(now + i), 40));
  for (uint32_t i = 1; i <= 5; ++i) co_await samples.Send(MakeSample(9, Ts(now - 1000 * i), 40));
  samples.Close();
  EXPECT_TRUE((co_await ReceiveWithin(token, 20s)).has_value());

  ByTs got;
  std::size_t n = 0;
  // 25 samples of 40 metrics plus one self-metric each make 1025 observations.
  while (n < 25 * 41) {
    auto d = co_await ReceiveWithin(datagrams, 20s);
    if (!d) {
      ADD_FAILURE() << "only " << n << " metrics arrived";
      break;
    }
    EXPECT_LE(d->size(), kMaxDatagram);
    std::vector<Observation> obs;
    // Each datagram must decode as exactly one whole frame, with no bytes left over.
    auto r = decodeFrames(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d->data()), d->size()), obs);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.frames, 1u);  // one frame a datagram
    EXPECT_EQ(r.consumed, d->size());
    for (auto& o : obs) got[o.Timestamp.value].push_back(o);
    n += obs.size();
  }
  EXPECT_EQ(got.size(), 25u);
  // 41 per second: 40 metrics and the self-metric.
  for (auto& [ts, obs] : got) EXPECT_EQ(obs.size(), 41u) << ts;
  server.close();
}

TEST(PacedLoop, SendsEveryMetricInDatagramsOfAtMost508Bytes) { RunToCompletion(Paced()); }

// --- Text loop ----------------------------------------------------------------------

std::vector<std::string> SplitLines(const std::string& d) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed leaves no empty line behind: "a\nb\n" splits into "a" and "b", and "" into
  // nothing.
  while (start < d.size()) {
    auto nl = d.find('\n', start);
    if (nl == std::string::npos) nl = d.size();
    lines.push_back(d.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

awaitable<void> Text() {
  auto ex = co_await asio::this_coro::executor;
  auto server = LoopbackUdp(ex);
  Queue<std::string> datagrams(10000);
  asio::co_spawn(ex, ReadDatagrams(&server, datagrams), ReportFailure);
  Queue<Sample> samples(10);
  Queue<int> token(1);
  asio::co_spawn(ex, SendToAggregator(samples, token, UdpUri(server), kAgent, log::CurrentWriter()), ReportFailure);

  Sample empty{7, Ts(kTs), {}};  // named: see EmptyAndLongNamed
  co_await samples.Send(std::move(empty));  // nothing at all
  Sample three;
  three.Host = 7;
  three.Timestamp = Ts(kTs);
  // Cumulative metrics print with type d, gauges with g and counts with c, as the expected lines
  // below show.
  three.Add(Specimen{"os.cpu.total_us", 123456, kCumulativeType});
  three.Add(Specimen{"os.load.avg1", 0.5, kGaugeType});
  three.Add(Specimen{"os.fork.count", 12, kCountType});
  co_await samples.Send(std::move(three));
  // Host 0 with 60 metrics, 61 lines with the self-metric, more than one datagram can hold.
  co_await samples.Send(MakeSample(0, Ts(kTs), 60, "os.text.loop.split.metric"));
  samples.Close();
  EXPECT_TRUE((co_await ReceiveWithin(token, 20s)).has_value());

  // The first sample: one datagram of four lines, each ending in a line feed.
  auto d = co_await ReceiveWithin(datagrams, 20s);
  if (!d) {
    ADD_FAILURE() << "no datagram";
    co_return;
  }
  EXPECT_TRUE(d->ends_with('\n'));
  // Order within the datagram is not checked; the self-metric counts the three metrics.
  EXPECT_THAT(SplitLines(*d), UnorderedElementsAre("7 os.cpu.total_us 123456 d", "7 os.load.avg1 0.5 g",
                                                   "7 os.fork.count 12 c", "7 " + kSelf + " 3 c"));

  // The second: split when 508 bytes are reached; only the closing datagram
  // ends in a line feed.
  std::size_t lines = 0;
  for (;;) {
    d = co_await ReceiveWithin(datagrams, 20s);
    if (!d) {
      ADD_FAILURE() << "datagram missing after " << lines << " lines";
      break;
    }
    lines += SplitLines(*d).size();
    EXPECT_TRUE(textDatagramWithinBound(*d));
    if (d->ends_with('\n')) break;
    // Every datagram before the last must have been filled to at least kMaxDatagram bytes before
    // it was split.
    EXPECT_GE(d->size(), kMaxDatagram);
  }
  // 60 metrics and the self-metric.
  EXPECT_EQ(lines, 61u);
  server.close();
}

TEST(TextLoop, OneLinePerMetricInDatagramsSplitAt508Bytes) { RunToCompletion(Text()); }

TEST(TextLoop, RefusesAUnixSocket) {
  Queue<Sample> samples(1);
  Queue<int> token(1);
  try {
    RunToCompletion(SendToAggregator(samples, token, "/tmp/hb-none/ipc.gob", kAgent, log::CurrentWriter()));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    // The text loop refuses a Unix socket path with this exception instead of sending.
    EXPECT_STREQ(e.what(), "plain over unix socket not yet supported");
  }
  // The token comes back even though the loop exits by throwing.
  EXPECT_EQ(token.TryReceive(), 1);  // given back on this way out too
}

// --- Fatal ends -----------------------------------------------------------------------

TEST(SenderDeathTest, NoUsableUriIsFatal) {
  // The threadsafe style runs the child by starting the test binary again rather than only
  // forking, which gtest advises when threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty URI list makes the chooser log a FATAL line and exit with code 1.
  EXPECT_EXIT(
      {
        Queue<Sample> samples(1);
        Queue<int> token(1);
        RunToCompletion(SendToAggregator(std::vector<std::string>{}, true, kAgent, samples, token));
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\].*No valid aggregator URIs");
}

TEST(SenderDeathTest, AClientThatCannotBeCreatedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A URI without a port cannot become a client, which ends the process with code 1.
  EXPECT_EXIT(
      {
        Queue<Sample> samples(1);
        Queue<int> token(1);
        RunToCompletion(SendGobsToAggregator(samples, token, "127.0.0.1", kAgent, log::CurrentWriter()));
      },
      ::testing::ExitedWithCode(1),
      "unable to create client for 127.0.0.1 : address 127.0.0.1: missing port in address");
}

// --- The chooser ------------------------------------------------------------------------

awaitable<void> ChooseUnix(std::string path, std::string udpUri) {
  auto ex = co_await asio::this_coro::executor;
  Queue<Frame> frames(1000);
  FakeAggregator aggr(ex, path, frames);
  Queue<Sample> samples(400);
  Queue<int> token(1);
  asio::co_spawn(ex, SendToAggregator(std::vector<std::string>{path, udpUri}, true, kAgent, samples, token),
                 ReportFailure);
  co_await samples.Send(MakeSample(3, Ts(kTs), 4));
  samples.Close();
  EXPECT_TRUE((co_await ReceiveWithin(token, 20s)).has_value());
  // Four metrics plus the self-metric.
  auto got = co_await CollectFrames(frames, 5, kMaxStreamFrame);
  EXPECT_EQ(got[kTs].size(), 5u);
}

TEST(Chooser, TakesTheFirstUriThatAnswers) {
  TempDir dir;
  CapturedLog log;
  const auto path = dir.File("ipc.gob");
  RunToCompletion(ChooseUnix(path, "127.0.0.1:9"));
  EXPECT_THAT(log.Containing("[INFO] pid["), Contains(HasSubstr("Using aggregator URI " + path)));
  EXPECT_THAT(log.Containing("Ignoring aggregator URI"), IsEmpty());
  EXPECT_THAT(log.Containing("sendGobsToAggregatorStream(" + path + ") (exiting): cntMetrics=5"), SizeIs(1));
  bool found = false;
  // The chooser's task is looked up by name in the status registry and must have ended with
  // ExitedOK.
  for (const auto& t : status::Tasks()) {
    if (t.Name != "aggregator.SendToAggregator") continue;
    found = true;
    EXPECT_EQ(t.Status, "ExitedOK");
  }
  EXPECT_TRUE(found);
}

awaitable<void> Fallback(std::string missing, std::chrono::steady_clock::duration* took) {
  auto ex = co_await asio::this_coro::executor;
  auto server = LoopbackUdp(ex);
  Queue<std::string> datagrams(1000);
  asio::co_spawn(ex, ReadDatagrams(&server, datagrams), ReportFailure);
  Queue<Sample> samples(400);
  Queue<int> token(1);
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(ex,
                 SendToAggregator(std::vector<std::string>{missing, UdpUri(server)}, false, kAgent, samples, token),
                 ReportFailure);
  co_await samples.Send(MakeSample(3, Ts(kTs), 2));
  // The probe's empty datagram, then the sample's lines.
  auto probe = co_await ReceiveWithin(datagrams, 20s);
  *took = std::chrono::steady_clock::now() - start;
  // The first datagram is the empty probe, before any sample lines.
  EXPECT_EQ(probe, std::string());
  auto d = co_await ReceiveWithin(datagrams, 20s);
  EXPECT_TRUE(d.has_value());
  if (d) {
    // The self-metric's value 2 counts the sample's two metrics.
    EXPECT_THAT(SplitLines(*d), Contains("3 " + kSelf + " 2 c"));
  }
  samples.Close();
  EXPECT_TRUE((co_await ReceiveWithin(token, 20s)).has_value());
  server.close();
}

TEST(Chooser, FallsBackFromAMissingUnixSocketToUdpAfterTheWindow) {
  TempDir dir;
  CapturedLog log;
  const auto missing = dir.File("missing.gob");
  std::chrono::steady_clock::duration took{};
  RunToCompletion(Fallback(missing, &took));
  EXPECT_GE(took, kChooseWindow);  // the socket was retried for the whole window
  const auto lines = log.Lines();
  // Both indexes start at lines.size() to mean not found, so the ASSERTs below fail if a line
  // never appeared.
  std::size_t ignoring = lines.size(), using_ = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Ignoring aggregator URI " + missing + ": UnixClient.Write: cannot connect") !=
        std::string::npos) {
      ignoring = i;
    }
    if (lines[i].find("Using aggregator URI 127.0.0.1:") != std::string::npos) using_ = i;
  }
  ASSERT_LT(ignoring, lines.size());
  ASSERT_LT(using_, lines.size());
  // The missing socket is given up before the UDP URI is announced.
  EXPECT_LT(ignoring, using_);
  EXPECT_THAT(log.Containing("SendToAggregator(127.0.0.1:"), Contains(HasSubstr("(exiting): cntMetrics=3")));
}

}  // namespace
}  // namespace hb::aggregator
