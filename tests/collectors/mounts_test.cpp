#include "collectors/mounts.hpp"

#include "parse_support.hpp"
#include "runtime/task.hpp"
#include "support/temp_dir.hpp"

#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  FsStatFunc stat = [](const std::string& mp) -> std::optional<FsStats> {
    if (mp == "/data") return FsStats{makedev(259, 300), 4096, 1, 1, 1, 1, 0};
    return FsStats{makedev(8, 1), 4096, 1, 1, 1, 1, 0};  // no link for it: left out
  };
  auto [vars, err] = GetMountVars(Roots::Under(root.string()), 200, stat);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> got;
  for (const auto& v : vars) got.push_back(v.DevPath + " " + v.VarPath + "=" + v.VarValue);
  EXPECT_THAT(got, ElementsAre("/data queue/scheduler=[none] mq-deadline", "/data queue/read_ahead_kb=128",
                               "/data config=rw,noatime", "/data fs_type=ext4"));

  // Values too long or of two lines are not reported.
  std::ofstream(root / "sys/devices/nvme0n1/queue/scheduler", std::ios::trunc) << "a\nb\n";
  auto [short_, err2] = GetMountVars(Roots::Under(root.string()), 2, stat);
  ASSERT_FALSE(err2);
  got.clear();
  for (const auto& v : short_) got.push_back(v.VarPath);
  EXPECT_THAT(got, ElementsAre("config", "fs_type"));

  fs::remove_all(root / "sys/dev");
  EXPECT_EQ(GetMountVars(Roots::Under(root.string()), 200, stat).second.Text(), "/sys/dev/block does not exist");
}

}  // namespace
}  // namespace hb::collectors
