/*
 * Exercises the fault Tracker's two tasks on a temporary directory. The recorder turns inbound
 * events into fault files named after this agent. The watcher scans the directory on each tick,
 * sends other agents' fresh fault files to the outbound queue once, and later removes them. Rig
 * builds the tracker, a ticker whose ticks are delivered by hand, two five-slot queues and a log
 * capture. Each scenario runs as a coroutine on the rig's io_context. tick and record wait on the
 * tracker's pass counters so checks run only after the tracker has acted, and guarded stops
 * everything so io.run can return.
 */
#include "faults/fault_files.hpp"
#include "faults/tracker.hpp"

#include "log/log.hpp"
#include "runtime/task.hpp"
#include "status/checkin.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace hb::faults {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::TempDir;

// Files whose names start with this are the agent's own: the recorder writes them and the watcher
// leaves them in place.
constexpr const char* kAgent = "hb-os-metrics";

// Looks the task up in the status check-in list. An unknown name gives an empty status.
std::string taskStatus(const std::string& name) {
  for (const auto& t : status::Tasks()) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any previous content of the file.
void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }

// Sets a file's modification time without following a link.
void setModified(const fs::path& p, ticker::Tick t) {
  // The tick is split into whole seconds and the remaining nanoseconds, and both access and
  // modification times get that value. AT_SYMLINK_NOFOLLOW changes a link itself rather than its
  // target.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  if (::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat " + p.string());
}

// The watcher scenario builds its fresh and stale files from this same event. The only difference
// it sets up between them is the modification time.
api::Event otherAgentsFault(const std::string& uuid) {
  api::Event e;
  e.Start = 1'700'000'000;
  e.UUID = uuid;
  e.Host = 7;
  e.Type = "Disk Device Stall";
  e.Category = "stall:disk";
  return e;
}

// Declared ahead so that Rig::Play can spawn guarded before Rig is complete.
struct Rig;
asio::awaitable<void> guarded(Rig& r, std::function<asio::awaitable<void>(Rig&)> scenario);

// A tracker on a temporary directory, driven tick by tick by hand.
struct Rig {
  TempDir dir{"hb-faults"};
  asio::io_context io;
  // Scenarios feed ticks with Deliver, at times they choose.
  std::shared_ptr<ticker::Ticker> ticker = ticker::New(io.get_executor(), std::chrono::hours(1), std::chrono::hours(-1));
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  // Both queues hold five events, and the many-files scenario depends on the outbound limit.
  Queue<api::Event> inbound{5};
  Queue<api::Event> outbound{5};
  // Every log line written while the rig lives, kept for Logged to count.
  std::vector<std::string> logged;
  // Ticks start here, on a whole second.
  ticker::Tick t0 = std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now());

  // Debug level is needed for lines such as the acknowledgements the scenarios count. With a
  // two-minute interlude the recorder ignores an event 121 s old. %s in FaultFileName takes the
  // event's UUID, giving hb-os-metrics-<uuid>.fault.
  Rig() {
    log::SetLevel(log::LogLevel::Debug);
    log::UseOutput([this](std::string_view l) { logged.emplace_back(l); });
    tracker->NotifyDir = dir.path().string();
    tracker->Interlude = std::chrono::minutes(2);
    tracker->FaultFileName = std::string(kAgent) + "-%s.fault";
    tracker->Host = 7;
    tracker->AgentName = kAgent;
    tracker->Start(io.get_executor(), ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), inbound,
                   outbound);
  }
  // Restores stderr and the Info level, since the capture lambda points into this rig.
  ~Rig() {
    log::UseStderr();
    log::SetLevel(log::LogLevel::Info);
  }

  // Runs the scenario, then stops the tracker, whose tasks end with it, and
  // the ticker.
  void Play(std::function<asio::awaitable<void>(Rig&)> scenario) {
    // With use_future, the scenario's result comes back through done.get() once io.run has no work
    // left, including any exception it threw.
    auto done = asio::co_spawn(io, guarded(*this, std::move(scenario)), asio::use_future);
    io.run();
    done.get();
    // Stopping must have ended both tasks, which drop their subscriptions when they end.
    EXPECT_FALSE(ticker->IsSubscribed("faultTracker1"));
    EXPECT_FALSE(ticker->IsSubscribed("faultTracker2"));
  }

  size_t Logged(const std::string& text) const {
    size_t n = 0;
    // Counts lines containing the text, not occurrences of it.
    for (const auto& l : logged) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  fs::path File(const std::string& name) const { return dir.path() / name; }
};

// Stops the tracker and ticker even when the scenario throws, since their tasks would otherwise
// keep io.run from returning and the test would hang. The exception is rethrown afterwards so that
// Play reports it.
asio::awaitable<void> guarded(Rig& r, std::function<asio::awaitable<void>(Rig&)> scenario) {
  std::exception_ptr failure;
  try {
    co_await scenario(r);
  } catch (...) {
    failure = std::current_exception();
  }
  r.tracker->Stop();
  r.ticker->Stop();
  if (failure) std::rethrow_exception(failure);
}

// Polls until done() holds; a broken tracker fails the test instead of
// hanging it.
asio::awaitable<void> waitFor(std::function<bool()> done, std::string what) {
  // Gives up after at most 10,000 one-millisecond sleeps, which is at least ten seconds.
  for (int i = 0; i < 10'000; ++i) {
    if (done()) co_return;
    co_await Sleep(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("timed out waiting for " + what);
}

// The scenarios act only once both tasks report Started.
asio::awaitable<void> started() {
  co_await waitFor(
      [] { return taskStatus("tracker.recordFaults") == "Started" && taskStatus("tracker.detectFaults") == "Started"; },
      "the tracker's tasks");
}

// One tick, and the watcher's pass over the directory on it.
asio::awaitable<void> tick(Rig& r, ticker::Tick t) {
  // The pass count is read before delivering the tick, so any pass after the tick, however quick,
  // raises it above before.
  const int64_t before = r.tracker->WatcherPasses();
  r.ticker->Deliver(t);
  Rig* rig = &r;
  co_await waitFor([rig, before] { return rig->tracker->WatcherPasses() > before; }, "a watcher pass");
}

// Hands the recorder an event and waits until it has dealt with it.
asio::awaitable<void> record(Rig& r, api::Event e) {
  // As in tick, the count is taken before sending, so a fast recorder pass is not missed.
  const int64_t before = r.tracker->RecorderPasses();
  co_await r.inbound.Send(std::move(e));
  Rig* rig = &r;
  co_await waitFor([rig, before] { return rig->tracker->RecorderPasses() > before; }, "the recorder");
}

// Ends the scenario: stopping the tracker ends both tasks.
asio::awaitable<void> stop(Rig& r) {
  // Waits until both subscriptions are gone. guarded calls Stop again afterwards.
  r.tracker->Stop();
  Rig* rig = &r;
  co_await waitFor([rig] { return !rig->ticker->IsSubscribed("faultTracker1") && !rig->ticker->IsSubscribed("faultTracker2"); },
                   "the tracker to stop");
}

asio::awaitable<void> recordScenario(Rig& r) {
  co_await started();
  co_await tick(r, r.t0);
  // What an interrupted write or a hostile neighbour may leave under the
  // temporary names: replaced, never followed.
  TempDir outside("hb-faults-outside");
  // A file outside the directory: a recorder that followed the link would overwrite it.
  const fs::path target = outside.path() / "victim";
  writeFile(target, "precious\n");
  // Stale temporary names for three of the UUIDs below: a plain file, a link to the outside file,
  // and a link to nothing.
  writeFile(r.File(std::string(kAgent) + "-junk.fault.tmp"), "half a fault");
  fs::create_symlink(target, r.File(std::string(kAgent) + "-link.fault.tmp"));
  fs::create_symlink(outside.path() / "missing", r.File(std::string(kAgent) + "-dangling.fault.tmp"));

  const auto now = std::chrono::duration_cast<seconds>(r.t0.time_since_epoch()).count();
  for (const char* uuid : {"fresh", "junk", "link", "dangling"}) {
    api::Event e;
    // One minute old, inside the two-minute interlude.
    e.Start = static_cast<uint32_t>(now - 60);
    e.UUID = uuid;
    e.Host = 7;
    e.Type = "Disk Device Stall";
    e.Category = "stall:disk";
    e.Duration = 1;
    e.Score = 7.25;
    e.Message = "Disk Stall - Device sda, Duration 1.000000, Severity 7.250000";
    co_await record(r, e);
    const fs::path path = r.File(std::string(kAgent) + "-" + uuid + ".fault");
    // The final name must be a regular file, not a link, with no temporary left beside it and mode
    // 0640. Its content must match EncodeFaultFile byte for byte: JSON that starts with start,
    // ends in a newline and decodes back to the same UUID.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path.string() + ".tmp"))) << path;
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    const std::string text = readFile(path);
    EXPECT_EQ(text, EncodeFaultFile(e).first);
    EXPECT_EQ(text.rfind(R"({"start":)", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(DecodeFaultFile(text).first.UUID, uuid);
  }
  // The link's target is untouched.
  EXPECT_EQ(readFile(target), "precious\n");

  api::Event old;
  old.Start = static_cast<uint32_t>(now - 121);  // just past the interlude
  old.UUID = "old";
  // At 121 s against an interlude of 120 s, nothing is written and one log line says so.
  co_await record(r, old);
  EXPECT_FALSE(fs::exists(r.File(std::string(kAgent) + "-old.fault")));
  EXPECT_EQ(r.Logged("fault is too old, ignoring"), 1u);

  // The agent's own files stay however long they are seen.
  co_await tick(r, r.t0 + seconds(10));
  // Ten seconds later the agent's own file is still there and nothing has been sent out for it.
  EXPECT_TRUE(fs::exists(r.File(std::string(kAgent) + "-fresh.fault")));
  EXPECT_EQ(r.outbound.Size(), 0u);
  co_await stop(r);
}

TEST(TrackerTest, RecorderWritesRecentFaultsOnly) {
  Rig r;
  r.Play(recordScenario);
}

asio::awaitable<void> watchScenario(Rig& r) {
  co_await started();
  // Five entries are set up: a fresh file modified 10 s ago, a stale one 3 minutes old and beyond
  // the interlude, an unparsable one, the agent's own file, and another agent's temporary file.
  const auto fresh = otherAgentsFault("fresh-uuid");
  writeFile(r.File("hb-sql-fresh.fault"), EncodeFaultFile(fresh).first);
  setModified(r.File("hb-sql-fresh.fault"), r.t0 - seconds(10));
  writeFile(r.File("hb-sql-stale.fault"), EncodeFaultFile(otherAgentsFault("stale-uuid")).first);
  setModified(r.File("hb-sql-stale.fault"), r.t0 - std::chrono::minutes(3));
  writeFile(r.File("hb-sql-bad.fault"), "{not json");
  writeFile(r.File(std::string(kAgent) + "-mine.fault"), EncodeFaultFile(otherAgentsFault("mine")).first);
  writeFile(r.File("hb-sql-other.fault.tmp"), EncodeFaultFile(otherAgentsFault("tmp")).first);

  // The first pass acknowledges only the fresh file, logs the bad one, and leaves the task's
  // status OK.
  co_await tick(r, r.t0);
  EXPECT_EQ(taskStatus("tracker.detectFaults"), "OK");
  EXPECT_EQ(r.outbound.Size(), 1u);
  EXPECT_EQ(r.Logged("acknowledged fault hb-sql-fresh.fault"), 1u);
  EXPECT_EQ(r.Logged("Couldn't unmarshall JSON for fault file hb-sql-bad.fault"), 1u);
  // Kept for five seconds, and not acknowledged again meanwhile.
  for (int s = 1; s <= 5; ++s) {
    co_await tick(r, r.t0 + seconds(s));
    EXPECT_TRUE(fs::exists(r.File("hb-sql-fresh.fault"))) << s;
    EXPECT_TRUE(fs::exists(r.File("hb-sql-stale.fault"))) << s;
  }
  // Six seconds after they were first seen, the fresh, stale and bad files are removed together,
  // while the own and temporary files stay.
  co_await tick(r, r.t0 + seconds(6));
  for (const char* gone : {"hb-sql-fresh.fault", "hb-sql-stale.fault", "hb-sql-bad.fault"}) {
    EXPECT_FALSE(fs::exists(r.File(gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(r.File(std::string(kAgent) + "-mine.fault")));
  EXPECT_TRUE(fs::exists(r.File("hb-sql-other.fault.tmp")));
  // There is still one acknowledgement and one JSON error over seven passes, and FaultsSeen is
  // empty once its files are gone.
  EXPECT_EQ(r.Logged("acknowledged fault"), 1u);
  EXPECT_EQ(r.Logged("Couldn't unmarshall JSON"), 1u);
  EXPECT_EQ(r.outbound.Size(), 1u);
  auto acknowledged = r.outbound.TryReceive();
  // An empty optional gives an empty UUID, so the check fails instead of crashing.
  EXPECT_EQ(acknowledged ? acknowledged->UUID : "", "fresh-uuid");
  EXPECT_TRUE(r.tracker->FaultsSeen.empty());
  co_await stop(r);
}

TEST(TrackerTest, WatcherAcknowledgesFreshFilesOnceAndRemovesThem) {
  Rig r;
  r.Play(watchScenario);
}

// More fresh files than the outbound queue holds, with no reader: each is
// acknowledged once and removed; the queue keeps the newest notifications.
asio::awaitable<void> manyFilesScenario(Rig& r) {
  co_await started();
  // Eight fresh files against a five-slot outbound queue that nothing reads.
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "hb-sql-" + std::to_string(i) + ".fault";
    writeFile(r.File(name), EncodeFaultFile(otherAgentsFault("uuid-" + std::to_string(i))).first);
    setModified(r.File(name), r.t0 - seconds(10));
  }
  // Seven ticks, from 0 to 6 s, reach the removal that comes after six seconds.
  for (int s = 0; s <= 6; ++s) co_await tick(r, r.t0 + seconds(s));
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "hb-sql-" + std::to_string(i) + ".fault";
    EXPECT_EQ(r.Logged("acknowledged fault " + name), 1u) << name;
    EXPECT_FALSE(fs::exists(r.File(name))) << name;
  }
  EXPECT_EQ(r.outbound.Size(), 5u);
  std::vector<std::string> queued;
  while (auto e = r.outbound.TryReceive()) queued.push_back(e->UUID);
  // Sorted because only the set of queued UUIDs is checked, not their order.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"uuid-4", "uuid-5", "uuid-6", "uuid-7", "uuid-8"}));
  co_await stop(r);
}

TEST(TrackerTest, EveryFreshFileIsAcknowledgedOnceWhenNobodyReads) {
  Rig r;
  r.Play(manyFilesScenario);
}

// Things named like fault files that are not regular files of the
// directory: none may hang the watcher, be followed, or be acknowledged.
asio::awaitable<void> hostileScenario(Rig& r) {
  co_await started();
  TempDir outside("hb-faults-outside");
  // A real fault file outside the directory, reachable only through the link. Reading through the
  // link would acknowledge the UUID followed.
  const fs::path target = outside.path() / "elsewhere.fault";
  const std::string targetText = EncodeFaultFile(otherAgentsFault("followed")).first;
  writeFile(target, targetText);
  fs::create_symlink(target, r.File("link.fault"));
  // Opening a fifo for reading blocks until a writer appears, so a watcher that read it would
  // hang.
  EXPECT_EQ(::mkfifo(r.File("fifo.fault").c_str(), 0600), 0);
  // A character device (the null device's numbers) needs root; without it
  // the case is skipped.
  const bool haveDevice = ::mknod(r.File("dev.fault").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // A directory with a file inside, which must survive.
  fs::create_directory(r.File("dir.fault"));
  writeFile(r.File("dir.fault") / "inside", "kept");
  {
    // Sparse, far larger than any fault: must be refused, not read through.
    std::ofstream(r.File("huge.fault")) << "{";
    // 1 << 30 bytes, or 1 GiB, which is mostly holes after the single brace.
    fs::resize_file(r.File("huge.fault"), std::uintmax_t{1} << 30);
  }
  for (int s = 0; s <= 6; ++s) co_await tick(r, r.t0 + seconds(s));

  EXPECT_EQ(r.Logged("acknowledged fault"), 0u);
  EXPECT_EQ(r.outbound.Size(), 0u);
  // None of the odd entries is acknowledged, followed or removed, and the outside file is
  // unchanged.
  EXPECT_EQ(readFile(target), targetText);
  EXPECT_TRUE(fs::is_symlink(r.File("link.fault")));
  EXPECT_TRUE(fs::is_fifo(r.File("fifo.fault")));
  if (haveDevice) {
    EXPECT_TRUE(fs::is_character_file(r.File("dev.fault")));
  }
  EXPECT_EQ(readFile(r.File("dir.fault") / "inside"), "kept");
  // The huge file is an ordinary file of another agent: refused, then
  // removed like any other.
  EXPECT_EQ(r.Logged("larger than"), 1u);
  EXPECT_FALSE(fs::exists(r.File("huge.fault")));
  co_await stop(r);
}

TEST(TrackerTest, WatcherNeitherHangsOnNorFollowsOddEntries) {
  Rig r;
  r.Play(hostileScenario);
}

asio::awaitable<void> missingDirScenario(Rig& r) {
  co_await started();
  // The directory is still empty, so fs::remove can delete it.
  fs::remove(r.dir.path());
  co_await tick(r, r.t0);
  // An unlistable directory sets the watcher's status to Error without ending the task, and the
  // next pass after the directory returns sets it back to OK.
  EXPECT_EQ(taskStatus("tracker.detectFaults"), "Error");
  fs::create_directory(r.dir.path());
  co_await tick(r, r.t0 + seconds(1));
  EXPECT_EQ(taskStatus("tracker.detectFaults"), "OK");
  co_await stop(r);
}

TEST(TrackerTest, UnlistableDirectoryTurnsTheWatcherToError) {
  Rig r;
  r.Play(missingDirScenario);
  // After Play both tasks have exited normally.
  EXPECT_EQ(taskStatus("tracker.detectFaults"), "ExitedOK");
  EXPECT_EQ(taskStatus("tracker.recordFaults"), "ExitedOK");
}

}  // namespace
}  // namespace hb::faults
