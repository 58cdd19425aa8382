#include "collectors/mounts.hpp"

#include "parse_support.hpp"
#include "runtime/task.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/scrub.hpp"

#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace hb::collectors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t kHost = 42;
const Time kT0 = Time(1700000000s);

std::vector<std::string> mountPoints(const std::vector<MountLine>& lines) {
  std::vector<std::string> m;
  for (const auto& l : lines) m.push_back(l.mountPoint());
  return m;
}

TEST(ParseMounts, LocalRealFilesystemsOnly) {
  auto [lines, err] = parseMounts(fixture("mounts-edge/mounts"));
  ASSERT_FALSE(err) << err.Text();
  // Pseudo filesystems, network shares and aufs branches are left out; a
  // comment is cut; the last line counts without its "\n" and with four fields.
  EXPECT_THAT(mountPoints(lines), ElementsAre("/", "/srv/bind", "/data", "/swapfiles", "/", "/backup"));

  // A container's short /proc/mounts: only the bind-mounted file is left.
  auto [container, err2] = parseMounts(fixture("mounts-edge/mounts-container"));
  ASSERT_FALSE(err2);
  EXPECT_THAT(mountPoints(container), ElementsAre("/etc/hosts"));

  auto [none, err3] = parseMounts(fixture("mounts-edge/mounts-three-fields"));
  EXPECT_EQ(err3.Text(), R"(Unexpected number of elements in line from /proc/mounts: 2 - "/dev/sdb1 /data")");
  EXPECT_TRUE(none.empty());
}

TEST(ParseMounts, OctalEscapesInFieldsAreUndone) {
  struct Case {
    const char* line;
    const char* device;
    const char* mountPoint;
    const char* options;
  };
  const Case cases[] = {
      {R"(/dev/sdd1 /media/USB\040Stick vfat rw 0 0)", "/dev/sdd1", "/media/USB Stick", "rw"},
      {R"(/dev/sdd2 /a\011tab\012nl\134bs ext4 rw 0 0)", "/dev/sdd2", "/a\ttab\nnl\\bs", "rw"},
      {R"(/dev/disk\040one /x ext4 rw,context="a\040b" 0 0)", "/dev/disk one", "/x", "rw,context=\"a b\""},
      // Not a three-digit octal escape: kept as written.
      {R"(/dev/sdd3 /odd\09x\4 ext4 rw 0 0)", "/dev/sdd3", "/odd\\09x\\4", "rw"},
      {R"(/dev/sdd4 /end\04 ext4 rw 0 0)", "/dev/sdd4", "/end\\04", "rw"},
  };
  for (const auto& c : cases) {
    auto [lines, err] = parseMounts(c.line);
    ASSERT_FALSE(err) << c.line;
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].device(), c.device) << c.line;
    EXPECT_EQ(lines[0].mountPoint(), c.mountPoint) << c.line;
    EXPECT_EQ(lines[0].options(), c.options) << c.line;
  }
}

// A mount point with a space: stat reaches the real directory, and a device
// "none" takes its name from the path as it really is.
TEST(DisksUsage, AMountPointWithASpaceIsReportedWithItsMetrics) {
  hb::testing::TempDir tmp("hb-mounts");
  fs::create_directories(tmp.path() / "proc");
  const fs::path dir = tmp.path() / "my disk";
  fs::create_directories(dir);
  std::string escaped = dir.string();
  escaped.replace(escaped.rfind(' '), 1, "\\040");
  std::ofstream(tmp.path() / "proc/mounts") << "none " << escaped << " ext4 rw,relatime 0 0\n";
  DisksUsageCollector c(CollectorContext{kHost, Roots::Under(tmp.path().string())});
  ASSERT_TRUE(c.Start());
  const std::optional<Sample> s = c.CollectOnce(kT0);
  ASSERT_TRUE(s);
  std::string name = dir.string();
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string prefix = "os.disk." + ScrubMetricNameComponent(name) + ".";
  ASSERT_EQ(prefix.substr(prefix.size() - 9), "_my_disk.");
  for (const char* metric : {"bytes_available", "reclaim_tput", "bytes_free", "bytes_used", "fill_tput",
                             "percent_free", "inode_free"}) {
    EXPECT_TRUE(s->Has(prefix + metric)) << prefix + metric;
  }
  EXPECT_EQ(s->Get(prefix + "bytes_free").Value, s->Get("os.disk.bytes_free").Value);
}

// Made-up figures per mount point; sda1's two mount points are one filesystem.
std::optional<FsStats> fakeStat(const std::string& mp) {
  if (mp == "/backup") return std::nullopt;  // cannot be examined: skipped
  const uint64_t dev = mp == "/srv/bind" ? 1 : std::hash<std::string>{}(mp);
  const uint64_t flags = mp == "/data" ? ST_RDONLY : 0;
  return FsStats{dev, 4096, 1000, 400, 300, 50, flags};
}

TEST(ParseDiskUsage, NamesTotalsAndWhichMountsHavePercentFree) {
  auto [lines, err] = parseMounts(fixture("mounts-edge/mounts"));
  ASSERT_FALSE(err);
  std::vector<std::optional<FsStats>> stats;
  for (const auto& l : lines) stats.push_back(l.mountPoint() == "/" && l.device() == "/dev/sda1" ? FsStats{1, 4096, 1000, 400, 300, 50, 0} : fakeStat(l.mountPoint()));
  const auto mounts = selectMounts(lines, stats);
  ASSERT_EQ(mounts.size(), 4u);  // /srv/bind is "/" again; /backup could not be examined
  const Sample s = parseDiskUsageLinux(mounts, kHost, Ts(1));
  const auto p = points(s);
  EXPECT_EQ(p.at("os.disk.dev_sda1.bytes_available"), std::make_pair(300.0 * 4096, G));
  EXPECT_EQ(p.at("os.disk.dev_sda1.reclaim_tput"), std::make_pair(300.0 * 4096, D));
  EXPECT_EQ(p.at("os.disk.dev_sda1.bytes_used"), std::make_pair(600.0 * 4096, G));
  EXPECT_EQ(p.at("os.disk.dev_sda1.fill_tput"), std::make_pair(600.0 * 4096, D));
  EXPECT_EQ(p.at("os.disk.dev_sda1.percent_free"), std::make_pair(30.0, G));
  EXPECT_EQ(p.at("os.disk.dev_sda1.inode_free"), std::make_pair(50.0, G));
  EXPECT_EQ(p.count("os.disk.dev_sdb1.percent_free"), 0u);  // read-only
  EXPECT_EQ(p.count("os.disk.dev_sdc1.percent_free"), 0u);  // under /swap
  EXPECT_EQ(p.count("os.disk._.bytes_free"), 1u);           // "none" on "/"
  // Totals include read-only and swap mounts.
  EXPECT_EQ(p.at("os.disk.bytes_free"), std::make_pair(4 * 400.0 * 4096, G));
  EXPECT_EQ(p.at("os.disk.inode_free"), std::make_pair(200.0, G));

  const auto empty = points(parseDiskUsageLinux({}, kHost, Ts(1)));
  EXPECT_EQ(empty.size(), 6u);
  for (const auto& [name, v] : empty) EXPECT_EQ(v.first, 0) << name;
}

// A seam whose statfs of "/stuck" blocks until released, counting calls.
struct BlockingStat {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> stuckCalls{0};

  std::optional<FsStats> operator()(const std::string& mp) {
    if (mp == "/stuck") {
      ++stuckCalls;
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return released; });
    }
    return FsStats{std::hash<std::string>{}(mp), 4096, 1000, 400, 300, 50, 0};
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

asio::awaitable<void> stuckMountScenario(DisksUsageCollector& c, BlockingStat& stat) {
  // Second 0: /stuck does not come back; the others are sent while it hangs.
  TickOutcome o = co_await c.Collect(kT0);
  EXPECT_EQ(o.report, Report::Ok);
  EXPECT_EQ(o.samples.size(), 1u);
  if (o.samples.size() == 1) {
    EXPECT_TRUE(o.samples[0].Has("os.disk.dev_sda1.bytes_free"));
    EXPECT_FALSE(o.samples[0].Has("os.disk.dev_sdz1.bytes_free"));
  }
  EXPECT_THAT(c.Stuck(), ElementsAre("/stuck"));
  // Second 1: not asked again while its call is out.
  o = co_await c.Collect(kT0 + 1s);
  EXPECT_EQ(o.samples.size(), 1u);
  EXPECT_EQ(stat.stuckCalls, 1);
  // It comes back: asked again on the next tick, and reported.
  stat.release();
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    co_await Sleep(5ms);
    o = co_await c.Collect(kT0 + 2s);
    back = o.samples.size() == 1 && o.samples[0].Has("os.disk.dev_sdz1.bytes_free");
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(c.Stuck().empty());
  EXPECT_EQ(stat.stuckCalls, 2);
}

TEST(DisksUsage, AMountWhoseStatBlocksIsLeftOutUntilItReturns) {
  hb::testing::TempDir tmp("hb-mounts");
  fs::create_directories(tmp.path() / "proc");
  std::ofstream(tmp.path() / "proc/mounts") << "/dev/sda1 / ext4 rw 0 0\n/dev/sdz1 /stuck ext4 rw 0 0\n";
  auto stat = std::make_shared<BlockingStat>();
  CollectorContext ctx{kHost, Roots::Under(tmp.path().string()), WarnLogger(),
                       [stat](const std::string& mp) { return (*stat)(mp); }};
  DisksUsageCollector c(ctx, 50ms);
  ASSERT_TRUE(c.Start());
  std::exception_ptr failure;
  try {
    RunToCompletion(stuckMountScenario(c, *stat));
  } catch (...) {
    failure = std::current_exception();
  }
  stat->release();  // whatever happened, let the pool thread go
  if (failure) std::rethrow_exception(failure);
}

TEST(GetMountVars, QueueSettingsOfAPartitionAreItsDisks) {
  hb::testing::TempDir tmp("hb-mountvars");
  const fs::path root = tmp.path();
  fs::create_directories(root / "proc");
  std::ofstream(root / "proc/mounts") << "/dev/nvme0n1p2 /data ext4 rw,noatime 0 0\n/dev/sda1 /old ext4 rw 0 0\n";
  // NVMe partition 259:300 (a minor above 255), its disk's queue settings.
  fs::create_directories(root / "sys/devices/nvme0n1/nvme0n1p2");
  fs::create_directories(root / "sys/devices/nvme0n1/queue");
  std::ofstream(root / "sys/devices/nvme0n1/queue/scheduler") << "[none] mq-deadline\n";
  std::ofstream(root / "sys/devices/nvme0n1/queue/read_ahead_kb") << "128\n";
  fs::create_directories(root / "sys/dev/block");
  fs::create_symlink("../../devices/nvme0n1/nvme0n1p2", root / "sys/dev/block/259:300");
  PooledFsStat stat("GetMountVars", [](const std::string& mp) -> std::optional<FsStats> {
    if (mp == "/data") return FsStats{makedev(259, 300), 4096, 1, 1, 1, 1, 0};
    return FsStats{makedev(8, 1), 4096, 1, 1, 1, 1, 0};  // no link for it: left out
  }, 5s);
  const Roots roots = Roots::Under(root.string());
  auto [vars, err] = RunToCompletion(GetMountVars(roots, 200, stat));
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> got;
  for (const auto& v : vars) got.push_back(v.DevPath + " " + v.VarPath + "=" + v.VarValue);
  EXPECT_THAT(got, ElementsAre("/data queue/scheduler=[none] mq-deadline", "/data queue/read_ahead_kb=128",
                               "/data config=rw,noatime", "/data fs_type=ext4"));

  // Values too long or of two lines are not reported.
  std::ofstream(root / "sys/devices/nvme0n1/queue/scheduler", std::ios::trunc) << "a\nb\n";
  auto [short_, err2] = RunToCompletion(GetMountVars(roots, 2, stat));
  ASSERT_FALSE(err2);
  got.clear();
  for (const auto& v : short_) got.push_back(v.VarPath);
  EXPECT_THAT(got, ElementsAre("config", "fs_type"));

  fs::remove_all(root / "sys/dev");
  EXPECT_EQ(RunToCompletion(GetMountVars(roots, 200, stat)).second.Text(), "/sys/dev/block does not exist");
}

asio::awaitable<void> stuckMountVarsScenario(Roots roots, PooledFsStat& pooled, BlockingStat& stat) {
  const auto fsTypes = [](const std::vector<MountVar>& vars) {
    std::vector<std::string> out;
    for (const auto& v : vars) {
      if (v.VarPath == "fs_type") out.push_back(v.DevPath);
    }
    return out;
  };
  // /stuck does not come back: the others are reported without waiting for it.
  auto [vars, err] = co_await GetMountVars(roots, 200, pooled);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(fsTypes(vars), ElementsAre("/"));
  EXPECT_THAT(pooled.Stuck(), ElementsAre("/stuck"));
  // Not asked again while its call is out.
  auto [again, err2] = co_await GetMountVars(roots, 200, pooled);
  EXPECT_THAT(fsTypes(again), ElementsAre("/"));
  EXPECT_EQ(stat.stuckCalls, 1);
  // It comes back: asked again, and reported.
  stat.release();
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    co_await Sleep(5ms);
    auto [later, err3] = co_await GetMountVars(roots, 200, pooled);
    back = fsTypes(later).size() == 2;
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(pooled.Stuck().empty());
  EXPECT_EQ(stat.stuckCalls, 2);
}

TEST(GetMountVars, AMountWhoseStatBlocksIsLeftOutUntilItReturns) {
  hb::testing::TempDir tmp("hb-mountvars");
  fs::create_directories(tmp.path() / "proc");
  fs::create_directories(tmp.path() / "sys/dev/block");
  std::ofstream(tmp.path() / "proc/mounts") << "/dev/sda1 / ext4 rw 0 0\n/dev/sdz1 /stuck ext4 rw 0 0\n";
  // Both devices resolve (to a disk without queue settings).
  fs::create_directories(tmp.path() / "sys/devices/sda");
  for (const char* mp : {"/", "/stuck"}) {
    const auto dev = static_cast<dev_t>(std::hash<std::string>{}(mp));  // BlockingStat's device numbers
    fs::create_symlink("../../devices/sda",
                       tmp.path() / "sys/dev/block" / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))));
  }
  auto stat = std::make_shared<BlockingStat>();
  PooledFsStat pooled("GetMountVars", [stat](const std::string& mp) { return (*stat)(mp); }, 50ms);
  std::exception_ptr failure;
  try {
    RunToCompletion(stuckMountVarsScenario(Roots::Under(tmp.path().string()), pooled, *stat));
  } catch (...) {
    failure = std::current_exception();
  }
  stat->release();  // whatever happened, let the pool thread go
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
}  // namespace hb::collectors
