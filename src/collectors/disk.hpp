// Block-device activity from /proc/diskstats: one group of metrics per
// device line and machine totals over whole disks (the devices of /sys/block
// built on no other block device).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collectors/collector.hpp"
#include "collectors/file_reader.hpp"
#include "common/error.hpp"

namespace hb::collectors {

// The eleven values after major, minor and name on a full line.
inline constexpr std::array<stat, 11> kDiskFields{{
    {"read_tput", kCumulativeType, 1},
    {"read_merges", kCumulativeType, 1},
    {"read_sectors", kCumulativeType, 1},
    {"read_us", kCumulativeType, 1000},
    {"write_tput", kCumulativeType, 1},
    {"write_merges", kCumulativeType, 1},
    {"write_sectors", kCumulativeType, 1},
    {"write_us", kCumulativeType, 1000},
    {"ios_in_progress", kGaugeType, 1},
    {"total_io_us", kCumulativeType, 1000},
    {"weighted_io_us", kCumulativeType, 1000},
}};

// The four values of a seven-field line (older kernels' partitions), as
// positions of the full table.
inline constexpr std::array<std::size_t, 4> kShortDiskFields{0, 2, 4, 6};

// One line of /proc/diskstats; `name` views the file's buffer. A short line
// has only the kShortDiskFields positions.
struct DiskLine {
  std::string_view name;
  bool full = true;
  std::array<double, kDiskFields.size()> values{};
};

std::pair<std::vector<DiskLine>, hb::Error> parseDiskStats(std::string_view text);

// The names in <sysBlock> whose slaves directory is empty.
std::pair<std::vector<std::string>, hb::Error> getBlockDevicesWithoutSlaves(const std::string& sysBlock);

// One tick of GetDisksStatus. Keeps the whole-disk list, refreshed at most
// every ten minutes.
class DisksStatusCollector final : public Collector {
 public:
  explicit DisksStatusCollector(const CollectorContext& ctx);
  bool Start() override;
  std::optional<Sample> CollectOnce(Time tick) override;

  // The sample of parsed lines with the current whole-disk list.
  ParseResult sample(const std::vector<DiskLine>& lines, Ts ts);

 private:
  // "os.disk.<component>.<field>" and ".tput" of a device, scrubbed once.
  const std::array<std::string, kDiskFields.size() + 1>& deviceNames(std::string_view name);
  // False (logged) when the list could not be refreshed.
  bool refresh(Time tick);

  FileCollector file_;
  std::string sysBlock_;
  uint64_t host_;
  std::unordered_set<std::string> wholeDisks_;
  bool refreshEnabled_ = true;
  Time lastRefresh_{};
  std::unordered_map<std::string, std::array<std::string, kDiskFields.size() + 1>> names_;
};

}  // namespace hb::collectors
