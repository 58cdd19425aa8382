#include "collectors/disk.hpp"

#include "parse_support.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hb::collectors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kHost = 42;
const Time kT0 = Time(1700000000s);

// A /sys/block where sda and nvme0n1 are whole disks, md0 is built on sda2
// and dm-0 on nvme0n1p2.
void makeSysBlock(const fs::path& sys) {
  for (const char* whole : {"sda", "nvme0n1"}) fs::create_directories(sys / "block" / whole / "slaves");
  fs::create_directories(sys / "block/md0/slaves/sda2");
  fs::create_directories(sys / "block/dm-0/slaves/nvme0n1p2");
}

class DisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "proc");
    makeSysBlock(tmp_.path() / "sys");
  }
  void useDiskstats(const std::string& text) { std::ofstream(tmp_.path() / "proc/diskstats") << text; }
  CollectorContext ctx() {
    return {kHost, Roots::Under(tmp_.path().string()),
            [this](const std::string& p, const std::string& e) { logged_.push_back(p + " " + e); }};
  }
  hb::testing::TempDir tmp_{"hb-disks"};
  std::vector<std::string> logged_;
};

TEST_F(DisksTest, WholeDisksWithoutSlaves) {
  auto [names, err] = getBlockDevicesWithoutSlaves((tmp_.path() / "sys/block").string());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("sda", "nvme0n1"));
  auto [none, missing] = getBlockDevicesWithoutSlaves((tmp_.path() / "nothing").string());
  EXPECT_EQ(missing.Errno(), ENOENT);
}

TEST_F(DisksTest, DevicesAndTotalsOverWholeDisksOnly) {
  useDiskstats(fixture("disk-edge/diskstats"));
  DisksStatusCollector c(ctx());
  auto s = c.CollectOnce(kT0);
  ASSERT_TRUE(s);
  const auto p = points(*s);
  // Milliseconds become microseconds; 20-field lines read like 14-field ones.
  EXPECT_EQ(p.at("os.disk.nvme0n1.read_us"), std::make_pair(5000.0, D));
  EXPECT_EQ(p.at("os.disk.nvme0n1.ios_in_progress"), std::make_pair(0.0, G));
  EXPECT_EQ(p.at("os.disk.nvme0n1.tput"), std::make_pair(300.0, D));
  // A partition whose minor number is above 255 is a device like any other.
  EXPECT_EQ(p.at("os.disk.nvme0n1p2.write_tput"), std::make_pair(50.0, D));
  // dm-0 and md0 have their metrics, named with "_", but no part in totals.
  EXPECT_EQ(p.at("os.disk.dm_0.read_tput"), std::make_pair(40.0, D));
  EXPECT_EQ(p.at("os.disk.md0.tput"), std::make_pair(14.0, D));
  // The seven-field line gives exactly five metrics.
  std::vector<std::string> sda1;
  for (const auto& [name, v] : p) {
    if (name.starts_with("os.disk.sda1.")) sda1.push_back(name);
  }
  EXPECT_THAT(sda1, ::testing::ElementsAre("os.disk.sda1.read_sectors", "os.disk.sda1.read_tput",
                                           "os.disk.sda1.tput", "os.disk.sda1.write_sectors",
                                           "os.disk.sda1.write_tput"));
  EXPECT_EQ(p.at("os.disk.sda1.read_sectors"), std::make_pair(32.0, D));
  // Totals: nvme0n1 + sda.
  EXPECT_EQ(p.at("os.disk.tput"), std::make_pair(330.0, D));
  EXPECT_EQ(p.at("os.disk.read_tput"), std::make_pair(110.0, D));
  EXPECT_EQ(p.at("os.disk.read_us"), std::make_pair(6000.0, D));
  EXPECT_EQ(p.at("os.disk.ios_in_progress"), std::make_pair(1.0, G));
  EXPECT_EQ(p.at("os.disk.write_sectors"), std::make_pair(1760.0, D));
  EXPECT_TRUE(logged_.empty());
}

TEST_F(DisksTest, CountersGoingBackAndDevicesComingAndGoing) {
  useDiskstats(fixture("disk-edge/diskstats"));
  DisksStatusCollector c(ctx());
  ASSERT_TRUE(c.CollectOnce(kT0));
  // sda was re-created: its counters start again and are sent as read;
  // nvme0n1 is gone, sdb arrived (the whole-disk list is kept for ten
  // minutes, so sdb counts in totals only after the next refresh).
  useDiskstats("   8       0 sda 1 0 8 0 2 0 16 0 0 0 0\n   8      16 sdb 5 0 8 0 5 0 16 0 0 0 0\n");
  fs::create_directories(tmp_.path() / "sys/block/sdb/slaves");
  auto s = c.CollectOnce(kT0 + 1s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("os.disk.sda.read_tput").Value, 1);
  EXPECT_FALSE(s->Has("os.disk.nvme0n1.read_tput"));
  EXPECT_EQ(s->Get("os.disk.tput").Value, 3);
  s = c.CollectOnce(kT0 + 601s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("os.disk.tput").Value, 13);
}

TEST_F(DisksTest, Failures) {
  const struct {
    const char* file;
    std::string logged;  // empty: a sample
  } cases[] = {
      {"disk-edge/diskstats-ten-fields",
       "proc-diskstats/parse: Unexpected number of elements in line from /proc/diskstats: 13"},
      {"disk-edge/diskstats-truncated", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    useDiskstats(fixture(c.file));
    logged_.clear();
    DisksStatusCollector d(ctx());
    EXPECT_EQ(d.CollectOnce(kT0).has_value(), c.logged.empty());
    if (c.logged.empty()) {
      EXPECT_TRUE(logged_.empty());
    } else {
      EXPECT_THAT(logged_, ::testing::ElementsAre(c.logged));
    }
  }
  useDiskstats("\n");
  DisksStatusCollector d(ctx());
  EXPECT_FALSE(d.CollectOnce(kT0));
  EXPECT_THAT(logged_, ::testing::Contains("proc-diskstats/parse: No samples to return after parsing /proc/diskstats"));
}

TEST_F(DisksTest, OddNames) {
  useDiskstats(fixture("disk-edge/diskstats-odd-names"));
  DisksStatusCollector c(ctx());
  auto s = c.CollectOnce(kT0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("os.disk.c0_d0.read_tput").Value, 1);  // "/" becomes "_"
  EXPECT_EQ(s->Get("os.disk._.read_tput").Value, 1);      // scrubbed to nothing
}

TEST_F(DisksTest, WithoutSysBlockTotalsStayZero) {
  fs::remove_all(tmp_.path() / "sys");
  useDiskstats(fixture("disk-edge/diskstats"));
  DisksStatusCollector c(ctx());
  auto s = c.CollectOnce(kT0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("os.disk.tput").Value, 0);
  EXPECT_EQ(s->Get("os.disk.sda.tput").Value, 30);
  EXPECT_TRUE(logged_.empty());
}

}  // namespace
}  // namespace hb::collectors
