// The real agent against real kernel interfaces: a loop-mounted filesystem
// filling up, OOM-killer records in the kernel log, and the samples that now
// pass through event detection on their way to the aggregator. The events
// arrive at the API stand-in, the samples at the sink.
#include "agent/agent_command.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/scrub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hb::events {
namespace {

namespace fs = std::filesystem;
using hb::testing::ChildProcess;
using Json = nlohmann::json;
using ::testing::HasSubstr;

// The output of a shell command; empty when it failed.
std::string Run(const std::string& command) {
  std::string out;
  // Stderr is dropped and all output is read before pclose. A non-zero exit status turns the whole
  // result into "", so callers treat empty as failure.
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (::pclose(p) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// command -v prints a path for a known command and fails otherwise, so empty means missing.
bool HaveCommand(const std::string& name) { return !Run("command -v " + name).empty(); }

// A small ext4 image attached to a loop device and mounted; unmounted and
// detached again when it goes, whatever the test did.
class LoopMount {
 public:
  // Makes a 16 MiB image (16 << 20 bytes) by writing one byte and resizing, formats it, attaches
  // the first free loop device and mounts it. A failing step sets error_ and returns, so device_
  // and mounted_ record exactly what the destructor must undo.
  explicit LoopMount(const fs::path& dir) : image_(dir / "disk.img"), mountPoint_(dir / "mnt") {
    fs::create_directories(mountPoint_);
    { std::ofstream(image_).put('\0'); }
    fs::resize_file(image_, 16 << 20);
    // No blocks reserved for root: the free percentage is what is available.
    if (Run("mkfs.ext4 -q -F -m 0 " + image_.string() + " && echo ok") != "ok") {
      error_ = "mkfs.ext4 failed";
      return;
    }
    device_ = Run("losetup --find --show " + image_.string());
    if (device_.empty()) {
      error_ = "no free loop device";
      return;
    }
    if (Run("mount -t ext4 " + device_ + " " + mountPoint_.string() + " && echo ok") != "ok") {
      error_ = "mount of " + device_ + " failed";
      return;
    }
    mounted_ = true;
  }
  ~LoopMount() {
    // A plain unmount first, with a lazy detach if it is busy. The unmount comes before losetup -d
    // because the mount holds the loop device.
    if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (!device_.empty()) Run("losetup -d " + device_);
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  const std::string& Error() const { return error_; }
  const std::string& Device() const { return device_; }

  double PercentFree() const {
    struct statvfs st {};
    // Available over total blocks, in percent; -1 when statvfs fails or reports no blocks, which
    // avoids dividing by zero.
    if (::statvfs(mountPoint_.c_str(), &st) != 0 || st.f_blocks == 0) return -1;
    return static_cast<double>(st.f_bavail) * 100 / static_cast<double>(st.f_blocks);
  }

  // Allocates a file that brings the free space down to about `percent`.
  bool FillTo(double percent) {
    struct statvfs st {};
    if (::statvfs(mountPoint_.c_str(), &st) != 0) return false;
    // keep is the target in blocks. For example, with 4096 blocks at 7.5 percent, keep is 307.2.
    // With 3000 blocks available, (3000 - 307.2) times the block size in bytes are allocated. When
    // already at or below the target, nothing is written.
    const double keep = percent / 100 * static_cast<double>(st.f_blocks);
    if (static_cast<double>(st.f_bavail) <= keep) return true;
    const auto bytes = static_cast<off_t>((static_cast<double>(st.f_bavail) - keep) * static_cast<double>(st.f_frsize));
    // Each call makes a new file, so earlier fills stay and later calls lower the free space
    // further.
    const fs::path file = mountPoint_ / ("fill" + std::to_string(++files_));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // posix_fallocate reserves real blocks rather than leaving a sparse file, and fsync makes
    // statvfs reflect them.
    const bool ok = ::posix_fallocate(fd, 0, bytes) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
  }

 private:
  fs::path image_;
  fs::path mountPoint_;
  std::string device_;
  std::string error_;
  bool mounted_ = false;
  int files_ = 0;
};

class EventsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loop devices and /dev/kmsg need root. The run/hb-aggregator directory and an empty JSON
    // config are created for the agent.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and the kernel log";
    fs::create_directories(dir / "run" / "hb-aggregator");
    std::ofstream(dir / "empty.conf") << "{}";
  }

  void StartStandIn() {
    standIn = std::make_unique<ChildProcess>(HB_API_STANDIN_BINARY, std::vector<std::string>{"--listen", "127.0.0.1:0"},
                                             std::vector<std::string>{"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(standIn->WaitForStdout("\n")) << standIn->Stderr();
    const std::string& out = standIn->Stdout();
    const size_t at = out.find("listening ");
    ASSERT_NE(at, std::string::npos) << out;
    apiUri = out.substr(at + 10, out.find('\n', at) - at - 10);
  }

  void StartSink(const std::string& match) {
    sink = std::make_unique<ChildProcess>(
        HB_SINK_BINARY, std::vector<std::string>{"--unix", agent::AggregatorSocket(dir), "--match", match});
    // Waiting for the sink to report listening ensures it is ready before the agent starts sending
    // to the aggregator socket.
    ASSERT_TRUE(sink->WaitForStderr("listening on unix")) << sink->Stderr();
  }

  void StartAgent() {
    agentProcess = std::make_unique<ChildProcess>(
        HB_AGENT_BINARY, agent::OfflineAgentArgs(dir, {"-api-uri=" + apiUri}),
        std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC"});
  }

  // The next metric line of the sink: time stamp and name; ts 0 when none
  // came in time.
  std::pair<uint32_t, std::string> NextMetric() {
    const std::string line = sink->StdoutLine();
    std::istringstream f(line);
    uint32_t ts = 0;
    uint64_t host = 0;
    std::string name;
    // The host field is read only to get past it to the name.
    f >> ts >> host >> name;
    return {ts, name};
  }

  // Events the stand-in received, of one type.
  std::vector<Json> Events(const std::string& type) const {
    std::vector<Json> out;
    std::istringstream lines(standIn->Stdout());
    for (std::string line; std::getline(lines, line);) {
      // Stdout mixes the listening line with one JSON record per request; only lines starting with
      // "{" are parsed, and only event posts of the given type are kept.
      if (!line.starts_with("{")) continue;
      Json r = Json::parse(line);
      if (r["path"] == "/v2/events" && r["body"].is_object() && r["body"]["type"] == type) out.push_back(r["body"]);
    }
    return out;
  }

  void StopAgent() {
    agentProcess->Signal(SIGTERM);
    // A SIGTERM should end the agent with status 0; its stderr is shown otherwise.
    EXPECT_EQ(agentProcess->Wait(), 0) << agentProcess->Stderr();
  }

  // dir is initialised from tmp, which is declared before it, so the temporary directory exists
  // when dir is read.
  hb::testing::TempDir tmp{"hb-ev-e2e"};
  const fs::path dir = tmp.path();
  std::string apiUri;
  std::unique_ptr<ChildProcess> standIn;
  std::unique_ptr<ChildProcess> sink;
  std::unique_ptr<ChildProcess> agentProcess;
};

TEST_F(EventsE2E, FillingADiskRaisesTheWarnThenTheCriticalEvent) {
  for (const char* tool : {"mkfs.ext4", "losetup", "mount"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices";
  LoopMount disk(dir);
  if (!disk.Error().empty()) GTEST_SKIP() << disk.Error();
  // The image must start more than half free, above both thresholds, so nothing is raised before
  // filling.
  ASSERT_GT(disk.PercentFree(), 50);
  const std::string metric = "os.disk." + ScrubMetricNameComponent(disk.Device()) + ".percent_free";

  StartStandIn();
  // Dots are escaped and the pattern anchored, so the sink passes only this exact metric name.
  StartSink("^" + std::regex_replace(metric, std::regex("\\."), "\\.") + "$");
  StartAgent();
  // The agent sees the device before it fills.
  ASSERT_EQ(NextMetric().second, metric) << agentProcess->Stderr();

  struct Stage {
    double fillTo;
    const char* type;
    const char* level;
    double above, below;
  } stages[] = {
      {7.5, "Disk Device Almost Full", "warn", 5, 10},
      {2.5, "Disk Device Full", "crit", 0, 5},
  };
  for (const Stage& s : stages) {
    ASSERT_TRUE(disk.FillTo(s.fillTo)) << s.type;
    const double now = disk.PercentFree();
    ASSERT_GT(now, s.above) << s.type;
    ASSERT_LT(now, s.below) << s.type;
    ASSERT_TRUE(standIn->WaitForStdout(s.type, std::chrono::seconds(15))) << s.type << "\n" << agentProcess->Stderr();
  }
  // A second or two more: the conditions last, but repeat only after an hour.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  StopAgent();

  for (const Stage& s : stages) {
    std::vector<Json> events;
    for (Json& e : Events(s.type)) {
      // Only events for this device's metric count, since other disks on the host may raise their
      // own.
      if (e["metric"] == metric) events.push_back(std::move(e));
    }
    ASSERT_EQ(events.size(), 1u) << s.type << "\n" << standIn->Stdout();
    const Json& e = events[0];
    EXPECT_EQ(e["level"], s.level);
    EXPECT_EQ(e["host"], 4242);
    EXPECT_EQ(e["group"], "system");
    EXPECT_EQ(e["uuid"].get<std::string>().size(), 32u);
    const std::string message = e["message"];
    std::smatch m;
    // The message shows one decimal place. A value just above the lower bound can round to it,
    // such as 4.96 shown as "5.0", so 0.05 of slack is allowed below.
    ASSERT_TRUE(std::regex_match(message, m, std::regex(R"(([0-9]+\.[0-9]) percent space remaining)"))) << message;
    EXPECT_GT(std::stod(m[1]), s.above - 0.05) << message;
    EXPECT_LT(std::stod(m[1]), s.below) << message;
  }
  EXPECT_THAT(agentProcess->Stderr(), HasSubstr("new warn disk-full event for " +
                                                ScrubMetricNameComponent(disk.Device())));
}

TEST_F(EventsE2E, OomKillerRecordsRaiseOneEventNamingTheProcess) {
  // A record written to /dev/kmsg enters the kernel log, with the <4> and <3> prefixes as its log
  // levels.
  const int kmsg = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  if (kmsg < 0) GTEST_SKIP() << "cannot write to /dev/kmsg";
  StartStandIn();
  StartSink("^os\\.mem\\.bytes_used$");
  StartAgent();
  // A sample means the collectors run, and the watcher started before them.
  ASSERT_NE(NextMetric().first, 0u) << agentProcess->Stderr();

  // Two records for one kill, the oom-killer invocation and the kill line; exactly one event must
  // result.
  for (const std::string record : {"<4>hbtest: hbtestprog invoked oom-killer: gfp_mask=0x0, order=0, oom_score_adj=0\n",
                                   "<3>Out of memory: Killed process 4242 (hbtestprog) total-vm:0kB, anon-rss:0kB\n"}) {
    EXPECT_EQ(::write(kmsg, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  }
  ::close(kmsg);
  ASSERT_TRUE(standIn->WaitForStdout("Out of Memory Killer", std::chrono::seconds(10))) << agentProcess->Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // room for an event too many
  StopAgent();

  const std::vector<Json> events = Events("Out of Memory Killer");
  ASSERT_EQ(events.size(), 1u) << standIn->Stdout();
  EXPECT_EQ(events[0]["message"], "OOM killed process hbtestprog PID 4242");
  // The event points at the killed process's resident-memory series.
  EXPECT_EQ(events[0]["metric"], "os.ps.hbtestprog.bytes_resident_mem");
  EXPECT_EQ(events[0]["level"], "crit");
  EXPECT_EQ(events[0]["host"], 4242);
  EXPECT_THAT(agentProcess->Stderr(), HasSubstr("OOM Killer event sent for process hbtestprog PID 4242"));
}

TEST_F(EventsE2E, MemoryAndDiskSamplesStillArriveEverySecond) {
  StartStandIn();
  const std::set<std::string> wanted = {"os.mem.bytes_used", "os.disk.read_sectors", "os.disk.bytes_free"};
  StartSink("^os\\.(mem\\.bytes_used|disk\\.read_sectors|disk\\.bytes_free)$");
  StartAgent();
  std::map<uint32_t, std::set<std::string>> bySecond;
  // Collects until six distinct sample seconds are seen; a time stamp of 0 means the sink went
  // quiet.
  while (bySecond.size() < 6) {
    const auto [ts, name] = NextMetric();
    ASSERT_NE(ts, 0u) << agentProcess->Stderr();
    bySecond[ts].insert(name);
  }
  StopAgent();
  // The first second may be cut, and the last two may still be arriving;
  // those between are whole and follow one another.
  std::vector<std::pair<uint32_t, std::set<std::string>>> seconds(bySecond.begin(), bySecond.end());
  // Of six seconds, indices 1 to 4 lie in the middle; their stamps must differ by exactly 3, one
  // second per step with none skipped.
  ASSERT_EQ(seconds[4].first - seconds[1].first, 3u) << "missed a second";
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(seconds[i].second, wanted) << "second " << seconds[i].first;
}

}  // namespace
}  // namespace hb::events
