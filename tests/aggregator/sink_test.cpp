// hb-sink as a program: started as a child process, fed by the sender and by
// hand-made garbage on a temporary Unix socket and a loopback UDP port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "aggregator/sender.hpp"
#include "helpers.hpp"
#include "runtime/task.hpp"
#include "support/child_process.hpp"

namespace hb::aggregator {
namespace {

using namespace aggrtest;
using namespace ::testing;
using ::testing::HasSubstr;

// A running hb-sink.
class SinkProcess {
 public:
  // The child process starts at construction with the given arguments.
  explicit SinkProcess(const std::vector<std::string>& args) : child_(HB_SINK_PATH, args) {}

  // The next line of standard error, "" at its end.
  std::string ErrLine() { return child_.StderrLine(); }

  // Reads standard error until a line containing text; returns that line.
  std::string ErrUntil(const std::string& text) {
    // An empty line means standard error has ended, so a text that never appears returns ""
    // instead of looping forever.
    for (;;) {
      auto line = ErrLine();
      if (line.empty() || line.find(text) != std::string::npos) return line;
    }
  }

  std::string ReadAllOut() { return child_.RestOfStdout(); }
  void Signal(int sig) { child_.Signal(sig); }
  int Wait() { return child_.Wait(); }

  // The UDP port from the "listening on udp" line.
  static std::string PortOf(const std::string& line) { return line.substr(line.rfind(':') + 1, std::string::npos); }

 private:
  hb::testing::ChildProcess child_;
};

// Only trailing line feeds and carriage returns are removed.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    v.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

awaitable<void> FeedSink(std::string path, std::string udpUri) {
  // One queue and one token per loop: each sender runs until its own queue is closed and then
  // gives its token back.
  Queue<Sample> bin(10), text(10);
  Queue<int> t1(1), t2(1);
  Sample s = MakeSample(5, Ts(1700000000), 3);
  co_await bin.Send(std::move(s));
  bin.Close();
  // The binary stream loop runs to completion first, then the text loop over UDP.
  co_await SendGobsToAggregator(bin, t1, path, "hb-os-metrics", log::CurrentWriter());
  Sample u;
  u.Host = 6;
  // These values test how the sink prints them: NaN becomes the string "NaN", a duration gets type
  // t, and a cumulative value gets type d.
  u.Add(Specimen{"os.text.nan", std::numeric_limits<double>::quiet_NaN(), kGaugeType});
  u.Add(Specimen{"os.text.dur", 2500, kDurationType});
  u.Add(Specimen{"os.text.big", 1e21, kCumulativeType});
  u.Add(Specimen{"os.text.neg", -0.25, kGaugeType});
  co_await text.Send(std::move(u));
  text.Close();
  co_await SendToAggregator(text, t2, udpUri, "hb-os-metrics", log::CurrentWriter());
}

TEST(HbSink, PrintsWhatTheSenderSendsAsJsonAndRemovesItsSocket) {
  TempDir dir;
  const auto path = dir.File("sub/ipc.gob");  // the directory is created
  // --count 9 stops the sink after 9 metrics: 3 plus the self-metric from host 5, and 4 plus the
  // self-metric from host 6.
  SinkProcess sink({"--unix", path, "--udp", "127.0.0.1:0", "--json", "--count", "9", "--timeout", "60"});
  EXPECT_EQ(Trim(sink.ErrLine()), "hb-sink: listening on unix " + path);
  const auto udpLine = Trim(sink.ErrLine());
  ASSERT_THAT(udpLine, StartsWith("hb-sink: listening on udp 127.0.0.1:"));

  RunToCompletion(FeedSink(path, "127.0.0.1:" + SinkProcess::PortOf(udpLine)));

  // Reads standard output to its end, which comes once the sink exits after its ninth metric.
  const auto out = Lines(sink.ReadAllOut());
  EXPECT_EQ(sink.Wait(), 0);
  ASSERT_EQ(out.size(), 9u);
  std::map<std::string, nlohmann::json> byName;
  for (const auto& l : out) {
    auto j = nlohmann::json::parse(l);
    // Keyed by name and host, because the self-metric name appears for both hosts.
    byName[j["name"].get<std::string>() + "@" + std::to_string(j["host"].get<uint64_t>())] = j;
  }
  EXPECT_EQ(byName["os.test.metric.m1@5"],
            nlohmann::json::parse(R"({"ts":1700000000,"host":5,"name":"os.test.metric.m1","value":1.5,"type":"g"})"));
  EXPECT_EQ(byName["agents.hb_os_metrics.metrics_sent.count@5"]["value"], 3.0);
  EXPECT_EQ(byName["agents.hb_os_metrics.metrics_sent.count@5"]["type"], "c");
  EXPECT_EQ(byName["agents.hb_os_metrics.metrics_sent.count@6"]["value"], 4.0);
  EXPECT_EQ(byName["os.text.nan@6"]["value"], "NaN");
  EXPECT_EQ(byName["os.text.dur@6"]["value"], 2500.0);
  EXPECT_EQ(byName["os.text.dur@6"]["type"], "t");
  EXPECT_EQ(byName["os.text.big@6"]["value"], 1e21);
  EXPECT_EQ(byName["os.text.big@6"]["type"], "d");
  EXPECT_EQ(byName["os.text.neg@6"]["value"], -0.25);
  EXPECT_TRUE(byName.count("os.test.metric.m0@5") && byName.count("os.test.metric.m2@5"));
  struct stat st;
  // The sink deletes its socket file on exit, so lstat must fail.
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "socket file left behind";
}

// Writes raw bytes to the Unix socket on a connection of its own.
void WriteUnix(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most the buffer size minus one is copied, so the zeroed address keeps its terminating zero.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void SendUdp(const std::string& port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Encodes into a buffer of kMaxStreamFrame bytes and returns a copy of just the frame.
std::vector<uint8_t> Frame(const std::vector<Observation>& obs) {
  std::vector<uint8_t> buf(kMaxStreamFrame);
  auto [k, frame] = encodeObservationsBinbuf(obs, buf);
  return {frame.begin(), frame.end()};
}

TEST(HbSink, SurvivesGarbageAndFiltersNames) {
  TempDir dir;
  const auto path = dir.File("ipc.gob");
  // Only names matching ^good\. are printed, and the sink stops after the two good metrics sent
  // below.
  SinkProcess sink({"--unix", path, "--udp", "127.0.0.1:0", "--match", "^good\\.", "--count", "2", "--timeout",
                    "60"});
  sink.ErrUntil("listening on unix");
  const auto port = SinkProcess::PortOf(Trim(sink.ErrUntil("listening on udp")));

  WriteUnix(path, {0x00, 0x05, 1, 2, 3, 4, 5, 6});  // bad length
  EXPECT_THAT(sink.ErrUntil("bad frame"), HasSubstr("bad frame length 5"));
  auto truncated = Frame({Observation{1, "good.x", 1, kGaugeType, Ts(1), 0}});
  truncated[3] = 2;  // claims a record more than it has
  WriteUnix(path, truncated);
  EXPECT_THAT(sink.ErrUntil("bad frame"), HasSubstr("overruns"));
  auto cut = Frame({Observation{1, "good.x", 1, kGaugeType, Ts(1), 0}});
  cut.resize(cut.size() - 3);  // the stream ends inside the frame
  WriteUnix(path, cut);
  EXPECT_THAT(sink.ErrUntil("ended inside a frame"), HasSubstr("unix connection"));

  // A text line that has more fields than a metric line is rejected.
  SendUdp(port, "not a metric line at all\n");
  EXPECT_THAT(sink.ErrUntil("datagram"), HasSubstr("too many fields"));
  SendUdp(port, std::string("\x00\x40\x00\x01", 4));
  EXPECT_THAT(sink.ErrUntil("datagram"), HasSubstr("truncated frame"));

  // Still serving: good data, of which only the matching names print.
  WriteUnix(path, Frame({Observation{1, "bad.filtered", 1, kGaugeType, Ts(1700000001), 0},
                         Observation{1, "good.one", 1.5, kGaugeType, Ts(1700000001), 0}}));
  // A text line for host 3 is sent over UDP.
  SendUdp(port, "3 good.two 7 c\n");

  const auto out = Lines(sink.ReadAllOut());
  EXPECT_EQ(sink.Wait(), 0);
  ASSERT_EQ(out.size(), 2u);
  // Without --json a binary observation prints as time stamp, host, name, value and type.
  EXPECT_THAT(out, Contains("1700000001 1 good.one 1.5 g"));
  // The text metric's line has a field before the host, so it does not begin with a space.
  EXPECT_THAT(out, Contains(AllOf(HasSubstr(" 3 good.two 7 c"), Not(StartsWith(" ")))));
}

TEST(HbSink, StopsOnSigtermAndReplacesAStaleSocket) {
  TempDir dir;
  const auto path = dir.File("ipc.gob");
  {
    // A socket file left by a listener that died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The socket is bound and then closed without unlinking, which leaves a socket file with no
    // listener behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  SinkProcess sink({"--unix", path});
  EXPECT_THAT(sink.ErrLine(), HasSubstr("listening on unix"));
  // SIGTERM ends the sink with exit code 0 and removes the socket file.
  sink.Signal(SIGTERM);
  EXPECT_EQ(sink.Wait(), 0);
  struct stat st;
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "socket file left behind";
}

TEST(HbSink, TimeoutBeforeTheCountFails) {
  // Five metrics never arrive within 0.1 s, so the exit code is 1; --json with no listener is a
  // usage error with exit code 2.
  SinkProcess sink({"--udp", "127.0.0.1:0", "--count", "5", "--timeout", "0.1"});
  EXPECT_EQ(sink.Wait(), 1);
  SinkProcess usage({"--json"});
  EXPECT_EQ(usage.Wait(), 2);
}

}  // namespace
}  // namespace hb::aggregator
