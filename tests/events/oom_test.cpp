/*
 * Tests out-of-memory detection from the kernel log, first on OomWakeup alone and then on the
 * whole watcher reading a named pipe. OomWakeup is driven one wake-up at a time: Begin takes the
 * wake-up's time, then TakeRecord is called for each record read and TakeReadError for each failed
 * read, and its answer says whether to read on, wait and read again, stop, or end the watcher.
 * InvocationSeen and MakeEvent are asked for the result afterwards. The watcher tests run
 * DetectOomEvents beside a coroutine that writes records into the pipe and closes the stop signal
 * once the expected posts have reached the service fixture.
 */
#include "events/oom.hpp"

#include "api/fake_service.hpp"
#include "events/helpers.hpp"
#include "runtime/task.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/scrub.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace hb::events {
namespace {

using api::testing::Fixture;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using std::chrono::milliseconds;
using Next = OomWakeup::Next;
using testing::kHost;

// Records of one out-of-memory episode in kernel order: the invocation, a memory dump line, the
// kill report and the reaper's note, each naming PID 1234 and mysqld.
constexpr const char* kInvoked =
    "4,2001,9000,-;mysqld invoked oom-killer: gfp_mask=0x140cca(GFP_HIGHUSER_MOVABLE|__GFP_COMP), order=0\n";
constexpr const char* kMemInfo = "4,2002,9001,-;Mem-Info:\n";
constexpr const char* kKilled =
    "3,2003,9002,-;Out of memory: Killed process 1234 (mysqld) total-vm:4096kB, anon-rss:1024kB\n";
constexpr const char* kReaped = "6,2004,9003,-;oom_reaper: reaped process 1234 (mysqld), now anon-rss:0kB\n";

// One read of a wake-up: a record, or the errno of a failed read with what
// the wake-up must do next.
struct Read {
  std::string record;
  int err = 0;
  Next next = Next::ReadOn;
};
// Rec gives a successful read and leaves err at 0, so the loop below hands it to TakeRecord; Err
// gives a failed read together with the Next value that TakeReadError must return.
Read Rec(std::string r) { return {std::move(r)}; }
Read Err(int err, Next next) { return {"", err, next}; }

TEST(OomWakeup, FindsTheKilledProcessAfterAnInvocation) {
  // An event is made only when the invocation is the first record of the wake-up; EPIPE reads do
  // not count as records and answer ReadOn. EAGAIN as the first read answers EndWatcher, after an
  // invocation with no process found yet it first answers WaitThenRead, and otherwise it answers
  // Stop. EIO answers Stop as the first read but WaitThenRead after an invocation.
  struct Case {
    const char* name;
    std::vector<Read> reads;
    bool event;
    const char* message;
    const char* metric;
  } cases[] = {
      {"kill report in the same wake-up",
       {Rec(kInvoked), Rec(kMemInfo), Rec(kKilled), Err(EAGAIN, Next::Stop)}, true,
       "OOM killed process mysqld PID 1234", "os.ps.mysqld.bytes_resident_mem"},
      {"only the reaper names it",
       {Rec(kInvoked), Rec(kMemInfo), Rec(kReaped), Err(EAGAIN, Next::Stop)}, true,
       "OOM killed process mysqld PID 1234", "os.ps.mysqld.bytes_resident_mem"},
      {"kill report comes after a wait",
       {Rec(kInvoked), Err(EAGAIN, Next::WaitThenRead), Rec(kKilled), Err(EAGAIN, Next::Stop)}, true,
       "OOM killed process mysqld PID 1234", "os.ps.mysqld.bytes_resident_mem"},
      {"kill report never comes",
       {Rec(kInvoked), Rec(kMemInfo), Err(EAGAIN, Next::WaitThenRead), Err(EAGAIN, Next::Stop)}, true,
       "OOM killed process ? PID ?", ""},
      {"process ID that is no number",
       {Rec(kInvoked), Rec("3,9,9,-;Out of memory: Killed process 12x4 (mysqld)\n"), Err(EAGAIN, Next::WaitThenRead),
        Err(EAGAIN, Next::Stop)},
       true, "OOM killed process ? PID ?", ""},
      {"a later record names it after a bad one",
       {Rec(kInvoked), Rec("3,9,9,-;Out of memory: Killed process 12x4 (mysqld)\n"), Rec(kReaped),
        Err(EAGAIN, Next::Stop)},
       true, "OOM killed process mysqld PID 1234", "os.ps.mysqld.bytes_resident_mem"},
      {"program name made fit for a metric name",
       {Rec(kInvoked), Rec("3,9,9,-;Out of memory: Killed process 77 (Web Content.x)\n"), Err(EAGAIN, Next::Stop)},
       true, "OOM killed process Web Content.x PID 77", "os.ps.web_content_x.bytes_resident_mem"},
      {"overrun before and inside the wake-up",
       {Err(EPIPE, Next::ReadOn), Rec(kInvoked), Err(EPIPE, Next::ReadOn), Rec(kKilled), Err(EAGAIN, Next::Stop)}, true,
       "OOM killed process mysqld PID 1234", "os.ps.mysqld.bytes_resident_mem"},
      {"invocation not the first record", {Rec(kMemInfo), Rec(kInvoked), Rec(kKilled), Err(EAGAIN, Next::Stop)},
       false, "", ""},
      {"kill without invocation", {Rec(kKilled), Err(EAGAIN, Next::Stop)}, false, "", ""},
      {"other records", {Rec(kMemInfo), Err(EAGAIN, Next::Stop)}, false, "", ""},
      {"woken with nothing to read", {Err(EAGAIN, Next::EndWatcher)}, false, "", ""},
      {"other read failure", {Err(EIO, Next::Stop)}, false, "", ""},
      {"other failure after an invocation waits too",
       {Rec(kInvoked), Err(EIO, Next::WaitThenRead), Err(EIO, Next::Stop)}, true, "OOM killed process ? PID ?", ""},
  };
  for (const Case& c : cases) {
    OomWakeup w;
    // The event's Start is the time given to Begin, not the time of any record, as the check
    // against 1'700'000'123 shows.
    w.Begin(Ts(1'700'000'123));
    for (size_t i = 0; i < c.reads.size(); ++i) {
      const Read& r = c.reads[i];
      if (r.err == 0) {
        w.TakeRecord(r.record);
      } else {
        EXPECT_EQ(w.TakeReadError(r.err), r.next) << c.name << ", read " << i;
      }
    }
    ASSERT_EQ(w.InvocationSeen(), c.event) << c.name;
    if (!c.event) continue;
    // The program name goes into the metric name lowered, with its space and dot turned into
    // underscores: "Web Content.x" gives os.ps.web_content_x.bytes_resident_mem. With no name, the
    // metric is empty and the message shows "?" for both name and PID.
    const api::Event e = w.MakeEvent(kHost);
    EXPECT_EQ(e.Type, "Out of Memory Killer") << c.name;
    EXPECT_EQ(e.Level, "crit") << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.Metric, c.metric) << c.name;
    EXPECT_EQ(e.Start, 1'700'000'123u) << c.name;
    EXPECT_EQ(e.Host, kHost) << c.name;
    EXPECT_EQ(e.UUID.size(), 32u) << c.name;
  }
}

TEST(OomWakeup, EachWakeUpStartsAfresh) {
  // Begin drops what the last wake-up found. The second wake-up sees a reaper record but no
  // invocation first, and the third has an invocation but no named process, so it must wait for a
  // late kill report.
  OomWakeup w;
  w.Begin(Ts(1));
  w.TakeRecord(kInvoked);
  w.TakeRecord(kKilled);
  w.Begin(Ts(2));
  w.TakeRecord(kMemInfo);
  w.TakeRecord(kReaped);
  EXPECT_FALSE(w.InvocationSeen());
  w.Begin(Ts(3));
  w.TakeRecord(kInvoked);
  EXPECT_EQ(w.MakeEvent(kHost).Message, "OOM killed process ? PID ?");
  EXPECT_EQ(w.TakeReadError(EAGAIN), Next::WaitThenRead);
}

TEST(OomWakeup, SaysOnceThatRecordsWereOverwritten) {
  // The overwritten-records notice is logged only once across all three wake-ups, so whatever
  // suppresses it survives Begin, unlike the findings of each wake-up.
  hb::testing::CapturedLog logged;
  OomWakeup w;
  for (int i = 0; i < 3; ++i) {
    w.Begin(Ts(1 + i));
    EXPECT_EQ(w.TakeReadError(EPIPE), Next::ReadOn);
  }
  EXPECT_EQ(logged.Containing("overwritten").size(), 1u);
}

// A pipe standing in for the kernel log, at dev/kmsg of a temporary tree.
class OomWatcher : public ::testing::Test {
 protected:
  // The FIFO must exist before the watcher starts. lateRecordWait is set to 300 ms, longer than
  // the 150 ms gap in the "written a little later" case below.
  void SetUp() override {
    std::filesystem::create_directories(tmp.path() / "dev");
    ASSERT_EQ(::mkfifo(Kmsg().c_str(), 0600), 0);
    // Kept open for writing all along: a pipe without writers reads as ended.
    writer = ::open(Kmsg().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    options.roots.dev = (tmp.path() / "dev").string();
    options.lateRecordWait = milliseconds(300);
  }
  void TearDown() override { ::close(writer); }
  std::string Kmsg() const { return (tmp.path() / "dev" / "kmsg").string(); }

  hb::testing::TempDir tmp{"hb-oom"};
  int writer = -1;
  OomWatchOptions options;
  Fixture api;
};

struct Write {
  milliseconds after;
  std::string bytes;
};

// Writes the records, waits for `posts` posts (or a time limit), and stops
// the watcher.
asio::awaitable<void> Drive(int fd, std::vector<Write> writes, const api::testing::FakeService* service, size_t posts,
                            Signal stop) {
  for (const Write& w : writes) {
    co_await Sleep(w.after);
    EXPECT_EQ(::write(fd, w.bytes.data(), w.bytes.size()), static_cast<ssize_t>(w.bytes.size()));
  }
  // Polls every 5 ms for up to 600 rounds, about 3 s, until the service has at least posts
  // requests. It then waits 100 ms more so that an unwanted extra post would still be counted
  // before the stop signal ends the watcher.
  for (int i = 0; i < 600 && service->requests.size() < posts; ++i) co_await Sleep(milliseconds(5));
  co_await Sleep(milliseconds(100));  // room for a post too many
  stop.Close();
}

asio::awaitable<void> Watch(std::shared_ptr<api::Client> client, OomWatchOptions options, int fd,
                            std::vector<Write> writes, const api::testing::FakeService* service, size_t posts) {
  using namespace boost::asio::experimental::awaitable_operators;
  Signal stop;
  // The && operator runs both coroutines and completes only when both have, so DetectOomEvents
  // must return after Drive closes stop, or the test never ends.
  co_await (DetectOomEvents(std::move(client), kHost, stop, std::move(options)) &&
            Drive(fd, std::move(writes), service, posts, stop));
}

TEST_F(OomWatcher, PostsOneEventPerInvocationNamingTheKilledProcess) {
  struct Case {
    const char* name;
    std::vector<Write> writes;
    const char* message;
    const char* metric;
  } cases[] = {
      {"kill report read together", {{milliseconds(50), std::string(kInvoked) + kMemInfo + kKilled + kReaped}},
       "OOM killed process mysqld PID 1234", "os.ps.mysqld.bytes_resident_mem"},
      {"kill report written a little later", {{milliseconds(50), kInvoked}, {milliseconds(150), kKilled}},
       "OOM killed process mysqld PID 1234", "os.ps.mysqld.bytes_resident_mem"},
      {"kill report cut across writes",
       {{milliseconds(50), std::string(kInvoked) + "3,2003,9002,-;Out of memory: Kil"},
        {milliseconds(100), "led process 1234 (mysqld) total-vm:4096kB\n"}},
       "OOM killed process mysqld PID 1234", "os.ps.mysqld.bytes_resident_mem"},
      {"kill report never comes", {{milliseconds(50), kInvoked}}, "OOM killed process ? PID ?", ""},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps each case's request count to its own posts.
    Fixture f;
    hb::testing::CapturedLog logged;
    // Start must fall between this second and the moment the post is checked, since the wake-up
    // time comes from the clock.
    const uint32_t before = Ts::Now().value;
    RunToCompletion(Watch(f.client, options, writer, c.writes, &f.service, 1));
    const auto posted = testing::PostedEvents(f.service);
    ASSERT_EQ(posted.size(), 1u) << c.name;
    const Json& e = posted[0];
    EXPECT_EQ(e["type"], "Out of Memory Killer") << c.name;
    EXPECT_EQ(e["level"], "crit") << c.name;
    EXPECT_EQ(e["message"], c.message) << c.name;
    EXPECT_EQ(e["metric"], c.metric) << c.name;
    EXPECT_EQ(e["host"], kHost) << c.name;
    EXPECT_GE(e["start"].get<uint32_t>(), before) << c.name;
    EXPECT_LE(e["start"].get<uint32_t>(), Ts::Now().value) << c.name;
    // The sent log names the process when the metric is set and uses question marks when it is
    // not.
    const std::string sent = std::string("OOM Killer event sent for process ") +
                             (c.metric[0] ? "mysqld PID 1234" : "? PID ?");
    EXPECT_EQ(logged.Containing(sent).size(), 1u) << c.name;
  }
}

TEST_F(OomWatcher, RecordsWithoutInvocationPostNothing) {
  // The kill and reaper records here follow no invocation, so zero posts are awaited and Drive
  // ends after its 100 ms margin.
  RunToCompletion(Watch(api.client, options, writer, {{milliseconds(50), std::string(kMemInfo) + kKilled},
                                                      {milliseconds(100), kReaped}},
                        &api.service, 0));
  EXPECT_TRUE(api.service.requests.empty());
}

TEST_F(OomWatcher, AFailedPostIsLogged) {
  hb::testing::CapturedLog logged;
  // The 503 reply makes the one post fail, and the failure is logged with the process name and
  // PID.
  api.service.Reply(503, "503 Service Unavailable", "{}");
  RunToCompletion(Watch(api.client, options, writer, {{milliseconds(50), std::string(kInvoked) + kKilled}},
                        &api.service, 1));
  EXPECT_EQ(api.service.requests.size(), 1u);
  EXPECT_EQ(logged.Containing("OOM Killer event for process mysqld PID 1234 could not be sent: ").size(), 1u);
}

TEST_F(OomWatcher, EndsWithoutAKernelLogToWatch) {
  // A missing kmsg ends the watcher with a debug line about the failed open. A regular file opens,
  // but Linux epoll does not accept regular files, so the wait fails and that is logged as a
  // warning.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dev)> make;
    const char* level;
    const char* logged;
  } cases[] = {
      {"missing", [](const std::filesystem::path&) {}, "[DEBUG]", "detectOomEvents: cannot open /dev/kmsg:"},
      {"a file that cannot be waited on", [](const std::filesystem::path& dev) {
         std::ofstream(dev / "kmsg") << "6,1,1,-;old\n";
       },
       "[WARN]", "detectOomEvents: EpollWait failed"},
  };
  for (const Case& c : cases) {
    hb::testing::TempDir dir{"hb-oom-none"};
    const auto dev = dir.path() / "dev";
    std::filesystem::create_directories(dev);
    c.make(dev);
    OomWatchOptions o;
    o.roots.dev = dev.string();
    hb::testing::CapturedLog logged;
    // Debug lines are captured only at debug level, and the level is set back to Info afterwards.
    // The stop signal is never closed here, so DetectOomEvents must return on its own.
    log::SetLevel(log::LogLevel::Debug);
    RunToCompletion(DetectOomEvents(api.client, kHost, Signal(), o));
    log::SetLevel(log::LogLevel::Info);
    const auto lines = logged.Containing(c.logged);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_THAT(lines[0], HasSubstr(c.level)) << c.name;
  }
  EXPECT_TRUE(api.service.requests.empty());
}

}  // namespace
}  // namespace hb::events
