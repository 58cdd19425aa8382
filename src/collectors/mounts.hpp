// Disk space and free inodes of every local, real filesystem mounted on the
// host (GetDisksUsage), and the block-queue settings, options and type of
// each mount as host variables (GetMountVars).
//
// stat and statfs of a mount point can block for minutes. The collector's
// task and GetMountVars run them on a pool of threads with a deadline per
// call (PooledFsStat): a mount whose call has not returned is left out and
// not asked again until its call comes back, so a stuck mount never holds
// back the others nor the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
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

namespace hb {
class BlockingPool;
}

namespace hb::collectors {

// A line of /proc/mounts that may be a local, real filesystem.
struct MountLine {
  std::vector<std::string> parts;  // device, mount point, type, options, ...
  const std::string& device() const { return parts[0]; }
  const std::string& mountPoint() const { return parts[1]; }
  const std::string& type() const { return parts[2]; }
  const std::string& options() const { return parts[3]; }
};

// The lines of /proc/mounts worth a statfs, in order: pseudo, network and
// overlay filesystems left out. A final line without "\n" counts too.
std::pair<std::vector<MountLine>, hb::Error> parseMounts(std::string_view text);

// One selected mount.
struct mountInfo {
  MountLine line;
  FsStats data;
  bool swap = false;
  bool readOnly = false;
};

// Selects the mounts of the lines given the stats of their mount points
// (nothing: the mount is skipped): each filesystem once, under its first line.
std::vector<mountInfo> selectMounts(std::vector<MountLine> lines, const std::vector<std::optional<FsStats>>& stats);

// parseMounts and selectMounts with fsStat called on each line in turn.
std::pair<std::vector<mountInfo>, hb::Error> getMountStatsLinux(std::string_view text, const FsStatFunc& fsStat);

// The metric names of each mount, by the device (or mount point) they are
// made from, kept across ticks so a tick concatenates nothing.
using DiskUsageNames = std::unordered_map<std::string, std::array<std::string, 7>>;

Sample parseDiskUsageLinux(const std::vector<mountInfo>& mounts, uint64_t host, Ts ts,
                           DiskUsageNames* names = nullptr);

// The system calls.
std::optional<FsStats> StatMountPoint(const std::string& mountPoint);

// The pool the agent runs blocking file-system calls on. Never destroyed: a
// call stuck for good must not hold up the process's exit.
BlockingPool& FsCallPool();

// stat and statfs of mount points on FsCallPool, with a deadline per round:
// a mount point whose call has not come back is left out of that round and
// not asked again until its call returns (logged once each way). Kept
// across rounds by its owner, so a dead mount holds at most one pool thread.
class PooledFsStat {
 public:
  // who names the caller in the log lines.
  PooledFsStat(std::string who, FsStatFunc fsStat, std::chrono::milliseconds deadline);

  // The stats of the lines' mount points, in order: nothing for a mount
  // point whose call failed, did not return in time or is still out.
  asio::awaitable<std::vector<std::optional<FsStats>>> Stat(const std::vector<MountLine>& lines);

  // Mount points whose call has not come back.
  std::vector<std::string> Stuck() const;
  const FsStatFunc& Func() const { return fsStat_; }

  // A call of fsStat on the pool.
  struct Call {
    FsStatFunc fsStat;
    std::string mountPoint;
    std::optional<FsStats> result;
    bool done = false;
    std::shared_ptr<asio::steady_timer> wake;  // the round waiting for it
  };

 private:
  std::string who_;
  FsStatFunc fsStat_;
  std::chrono::milliseconds deadline_;
  std::map<std::string, std::shared_ptr<Call>> stuck_;
};

// One host variable of a mount.
struct MountVar {
  std::string DevPath;  // the mount point
  std::string VarPath;  // "queue/scheduler", "config", "fs_type"
  std::string VarValue;
};

// The block-queue settings of each mount's device (from its disk for a
// partition), its options and its type. Values longer than maxLen are left
// out. The mount points are examined through fsStat, off the event loop: a
// mount whose call is stuck is left out.
asio::awaitable<std::pair<std::vector<MountVar>, hb::Error>> GetMountVars(Roots roots, int maxLen,
                                                                          PooledFsStat& fsStat);

class DisksUsageCollector final : public Collector {
 public:
  explicit DisksUsageCollector(const CollectorContext& ctx,
                               std::chrono::milliseconds deadline = std::chrono::milliseconds(300));
  bool Start() override;
  // The tick with the calls made in place (benchmarks, tools).
  std::optional<Sample> CollectOnce(Time tick) override;
  // The tick as the task runs it: the calls on the pool, each with the
  // deadline.
  asio::awaitable<TickOutcome> Collect(Time tick) override;

  // Mount points whose call has not come back.
  std::vector<std::string> Stuck() const { return stat_.Stuck(); }

 private:
  // The lines of /proc/mounts; false (logged) when it could not be read.
  bool readMounts(Time tick, std::vector<MountLine>& lines);

  std::string path_;
  FileReader reader_;
  std::unique_ptr<ExpLogger> openLog_;
  std::unique_ptr<ExpLogger> parseLog_;
  uint64_t host_;
  PooledFsStat stat_;
  DiskUsageNames names_;
};

}  // namespace hb::collectors
