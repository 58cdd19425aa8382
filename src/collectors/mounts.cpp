/*
 * Reads /proc/mounts, drops pseudo, network and overlay filesystems, stats each remaining mount
 * point, and turns the results into per-mount and total disk points and per-mount host variables.
 * parseMounts splits and unescapes the lines. Stats come either in place, through
 * getMountStatsLinux or CollectOnce, or on FsCallPool through PooledFsStat::Stat, and selectMounts
 * then keeps the first line of each device. parseDiskUsageLinux names the points through a cache
 * of names keyed by device. PooledFsStat keeps calls that missed their deadline across rounds, and
 * runCall reports back through a shared Call and that round's shared timer.
 */
#include "collectors/mounts.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <unordered_set>

#include "collectors/text.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "telemetry/scrub.hpp"

namespace hb::collectors {

namespace {

using namespace std::string_view_literals;
namespace fs = std::filesystem;

const std::unordered_set<std::string_view>& ignoredTypes() {
  // The type field is matched exactly; the views point at string literals, so they never dangle.
  static const std::unordered_set<std::string_view> types{
      "afs",      "aufs",       "autofs",   "binfmt_misc", "bpf",        "cgroup",  "cgroup2",         "cifs",
      "configfs", "debugfs",    "devpts",   "devtmpfs",    "efivarfs",   "fuse",    "fuse.gvfsd-fuse", "fuse.lxcfs",
      "fusectl",  "hugetlbfs",  "iso9660",  "mqueue",      "nfs",        "nfs4",    "nfsd",            "nsfs",
      "overlay",  "proc",       "pstore",   "rootfs",      "rpc_pipefs", "securityfs", "selinuxfs",    "smbfs",
      "sysfs",    "tmpfs",      "tracefs",  "udf",         "usbfs",      "vboxsf"};
  return types;
}

// Process-wide: the warning about a name scrubbed to nothing is written once.
std::atomic<bool> scrubbedToNothing{false};

std::string mountText(const mountInfo& m) {
  std::string parts;
  // Joins the fields with single spaces, so the log line shows them as written.
  for (const auto& p : m.line.parts) parts += (parts.empty() ? "" : " ") + p;
  return hb::log::Sprintf("collectors.mountInfo{Parts:[%s], Dev:%d, swap:%v, readOnly:%v}", parts, m.data.dev,
                          m.swap, m.readOnly);
}

// A field of /proc/mounts as the kernel meant it: it writes space, tab,
// newline and backslash in paths as \040, \011, \012 and \134. Any other
// backslash is kept as it is.
std::string unescapeMountField(std::string_view f) {
  // Fast path: a field without a backslash is copied unchanged.
  if (f.find('\\') == std::string_view::npos) return std::string(f);
  std::string out;
  out.reserve(f.size());
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Needs three octal digits after the backslash, the first at most '3', so the value fits a
    // byte: "\040" gives 4*8 = 32, a space, and "\134" gives 64+24+4 = 92, a backslash.
    if (f[i] == '\\' && i + 3 < f.size() && octal(f[i + 1]) && octal(f[i + 2]) && octal(f[i + 3]) &&
        f[i + 1] <= '3') {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      // Skips the three digits; the loop's ++i then moves past the last one.
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

}  // namespace

std::pair<std::vector<MountLine>, hb::Error> parseMounts(std::string_view text) {
  std::vector<MountLine> out;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    // A last line with no newline gives npos, so it is taken whole.
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Anything after '#' is dropped and the rest trimmed; blank lines are skipped.
    line = TrimSpace(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    fields.clear();
    Fields split(line);
    std::string_view f;
    while (split.Next(f)) fields.push_back(f);
    // One short line fails the whole parse, and any lines already kept are discarded.
    if (fields.size() < 4) {
      return {std::vector<MountLine>{},
              hb::Error(hb::log::Sprintf("Unexpected number of elements in line from /proc/mounts: %d - %q",
                                         fields.size(), line))};
    }
    // Escapes stand only for blanks and backslashes, so the filters give the
    // same answer on the fields as written; only kept lines are copied.
    const std::string_view device = fields[0];
    if (ignoredTypes().count(fields[2]) != 0) continue;
    // A device containing ':' or "//", as in host:/export or //server/share, is skipped.
    if (device.find(':') != std::string_view::npos || device.find("//") != std::string_view::npos) continue;
    if (fields[1].find("/aufs/") != std::string_view::npos) continue;
    MountLine m;
    m.parts.reserve(fields.size());
    // Only kept lines are unescaped and copied.
    for (std::string_view part : fields) m.parts.push_back(unescapeMountField(part));
    out.push_back(std::move(m));
  }
  return {std::move(out), hb::Error()};
}

std::vector<mountInfo> selectMounts(std::vector<MountLine> lines, const std::vector<std::optional<FsStats>>& stats) {
  std::vector<mountInfo> out;
  std::unordered_set<uint64_t> seen;
  // Lines without a matching stat entry are dropped.
  for (std::size_t i = 0; i < lines.size() && i < stats.size(); ++i) {
    // A failed stat skips the line; a repeated st_dev keeps only its first line, so bind mounts of
    // one filesystem count once.
    if (!stats[i] || !seen.insert(stats[i]->dev).second) continue;
    mountInfo m{std::move(lines[i]), *stats[i]};
    const std::string& opts = m.line.options();
    m.swap = m.line.type() == "swap" || m.line.mountPoint().starts_with("/swap");
    // "ro" counts only as a whole comma-separated option, so "errors=remount-ro" does not make the
    // mount read-only.
    m.readOnly = (m.data.flags & ST_RDONLY) != 0 || opts.starts_with("ro,") ||
                 opts.find(",ro,") != std::string::npos || opts.ends_with(",ro");
    out.push_back(std::move(m));
  }
  return out;
}

std::pair<std::vector<mountInfo>, hb::Error> getMountStatsLinux(std::string_view text, const FsStatFunc& fsStat) {
  auto [lines, err] = parseMounts(text);
  if (err) return {{}, std::move(err)};
  std::vector<std::optional<FsStats>> stats;
  stats.reserve(lines.size());
  // Each call blocks in turn, with no deadline.
  for (const auto& l : lines) stats.push_back(fsStat(l.mountPoint()));
  return {selectMounts(std::move(lines), stats), hb::Error()};
}

namespace {

// These values index kDiskUsageSuffixes, so both must keep the same order.
enum DiskUsageMetric { kAvailable, kReclaim, kFree, kUsed, kFill, kPercentFree, kInodeFree };
constexpr std::array<const char*, 7> kDiskUsageSuffixes{"bytes_available", "reclaim_tput", "bytes_free", "bytes_used",
                                                        "fill_tput",       "percent_free", "inode_free"};

std::array<std::string, 7> diskUsageNames(const mountInfo& m, const std::string& raw, bool fromMountPoint) {
  std::string name = raw;
  if (fromMountPoint) {
    for (char& c : name) c = c == '/' ? '_' : c;
  }
  // A name of exactly "_", as for the root mount point, is not passed through
  // ScrubMetricNameComponent.
  if (name != "_") name = ScrubMetricNameComponent(name);
  if (name.empty()) {
    name.push_back('_');
    // exchange sets the flag and returns its old value, so only the first such name in the process
    // is warned about.
    if (!scrubbedToNothing.exchange(true)) {
      hb::log::Warnf("parseDiskUsageLinux scrubbed name down to zero: %s", mountText(m));
    }
  }
  // This gives the seven names "os.disk.<name>.<suffix>".
  return MetricNames("os.disk." + name + ".", kDiskUsageSuffixes);
}

}  // namespace

Sample parseDiskUsageLinux(const std::vector<mountInfo>& mounts, uint64_t host, Ts ts, DiskUsageNames* cache) {
  Sample s{host, ts, {}};
  // Reserves seven points per mount plus six totals.
  s.Points.reserve(mounts.size() * 7 + 6);
  double available = 0, free = 0, used = 0, inodes = 0;
  std::array<std::string, 7> uncached;
  for (const mountInfo& m : mounts) {
    // The name comes from the device, or from the mount point for "none".
    // Either gives the same names for the same text ("/" becomes "_" and
    // is scrubbed away alike), so one cache serves both.
    const bool fromMountPoint = m.line.device() == "none";
    const std::string& raw = fromMountPoint ? m.line.mountPoint() : m.line.device();
    const std::array<std::string, 7>* names = &uncached;
    if (cache == nullptr) {
      uncached = diskUsageNames(m, raw, fromMountPoint);
    } else {
      auto it = cache->find(raw);
      if (it == cache->end()) {
        // The cache is cleared before the insert, so no name from an earlier entry is used
        // afterwards; a reference into an unordered_map stays valid across a rehash, so names
        // holds through this mount's points.
        if (cache->size() >= 1024) cache->clear();  // mounts come and go
        it = cache->emplace(raw, diskUsageNames(m, raw, fromMountPoint)).first;
      }
      names = &it->second;
    }
    const FsStats& d = m.data;
    // The product is taken in integers before the conversion; for example, 1,000,000 blocks of
    // 4096 bytes give 4,096,000,000.
    const double a = static_cast<double>(d.availBlocks * d.blockSize);
    const double f = static_cast<double>(d.freeBlocks * d.blockSize);
    // Used space is the total minus the free blocks, which include the blocks reserved for root.
    const double u = static_cast<double>((d.blocks - d.freeBlocks) * d.blockSize);
    Put(s, (*names)[kAvailable], a, kGaugeType);
    // The same byte counts are emitted both as gauges and as cumulative values under the tput
    // names.
    Put(s, (*names)[kReclaim], a, kCumulativeType);
    Put(s, (*names)[kFree], f, kGaugeType);
    Put(s, (*names)[kUsed], u, kGaugeType);
    Put(s, (*names)[kFill], u, kCumulativeType);
    // Available blocks over all blocks, so 250 of 1000 gives 25. This is skipped for swap,
    // read-only or zero-sized filesystems.
    if (d.blocks != 0 && !m.swap && !m.readOnly) {
      Put(s, (*names)[kPercentFree], static_cast<double>(d.availBlocks) * 100 / static_cast<double>(d.blocks),
          kGaugeType);
    }
    Put(s, (*names)[kInodeFree], static_cast<double>(d.freeInodes), kGaugeType);
    available += a;
    free += f;
    used += u;
    inodes += static_cast<double>(d.freeInodes);
  }
  // Totals over all selected mounts; there is no total percentage.
  Put(s, "os.disk.bytes_available", available, kGaugeType);
  Put(s, "os.disk.reclaim_tput", available, kCumulativeType);
  Put(s, "os.disk.bytes_free", free, kGaugeType);
  Put(s, "os.disk.bytes_used", used, kGaugeType);
  Put(s, "os.disk.fill_tput", used, kCumulativeType);
  Put(s, "os.disk.inode_free", inodes, kGaugeType);
  return s;
}

std::optional<FsStats> StatMountPoint(const std::string& mountPoint) {
  struct ::stat st;
  struct ::statvfs vfs;
  // If either call fails, the result is nothing, and selectMounts then skips the mount.
  if (::stat(mountPoint.c_str(), &st) != 0 || ::statvfs(mountPoint.c_str(), &vfs) != 0) return std::nullopt;
  // statvfs counts blocks in fragments of f_frsize.
  return FsStats{st.st_dev, vfs.f_frsize, vfs.f_blocks, vfs.f_bfree, vfs.f_bavail, vfs.f_ffree, vfs.f_flag};
}

BlockingPool& FsCallPool() {
  // Four threads; the pool is heap-allocated once and never deleted.
  static BlockingPool* pool = new BlockingPool(4);
  return *pool;
}

asio::awaitable<std::pair<std::vector<MountVar>, hb::Error>> GetMountVars(Roots roots, int maxLen,
                                                                          PooledFsStat& fsStat) {
  using Result = std::pair<std::vector<MountVar>, hb::Error>;
  const std::string mountsPath = roots.Path(Root::Proc, "mounts");
  if (!validStatFile("GetDisksUsage", mountsPath)) {
    co_return Result{{}, hb::Error(hb::log::Sprintf("Invalid stat filename: %s", mountsPath))};
  }
  const std::string devBlock = roots.Path(Root::Sys, "dev/block");
  std::error_code ec;
  // The error_code overload does not throw; an error reading the path is reported as a missing
  // directory too.
  if (!fs::exists(devBlock, ec)) co_return Result{{}, hb::Error("/sys/dev/block does not exist")};
  FileReader reader(kDefaultBufferSize);
  std::string_view text;
  hb::Error readErr = reader.Read(mountsPath, text);
  if (readErr) co_return Result{{}, std::move(readErr)};
  auto [lines, parseErr] = parseMounts(text);
  if (parseErr) co_return Result{{}, std::move(parseErr)};
  // Stuck mount points and calls past the deadline give nothing here and are skipped by
  // selectMounts.
  const std::vector<std::optional<FsStats>> stats = co_await fsStat.Stat(lines);
  const std::vector<mountInfo> mounts = selectMounts(std::move(lines), stats);

  std::vector<MountVar> vars;
  // One small reader for the sysfs files, reused for every read.
  FileReader varReader(256);
  for (const mountInfo& m : mounts) {
    // The kernel's full encoding: minors above 255 (NVMe partitions) and
    // majors above 4095 do not fit "shifted right by 8".
    const auto dev = static_cast<dev_t>(m.data.dev);
    // Builds "<devBlock>/major:minor"; device 259:3, for example, gives ".../259:3".
    const std::string link = hb::log::Sprintf("%s/%d:%d", devBlock, major(dev), minor(dev));
    // Resolves the link to the device's own sysfs directory, whose queue files are read below.
    const fs::path device = fs::canonical(link, ec);
    if (ec) {
      const std::string text = hb::log::Sprintf("GetMountVars() %s failed (EvalSymlinks): %s", mountText(m),
                                                hb::Error::FromErrno("lstat " + link, ec.value()));
      // A failure for a device number above 255 is logged as a warning; any other at the plain
      // level.
      m.data.dev > 255 ? hb::log::Warnln(text) : hb::log::Println(text);
      continue;
    }
    for (const char* var : {"queue/scheduler", "queue/read_ahead_kb"}) {
      std::string_view content;
      hb::Error rerr = varReader.Read((device / var).string(), content);
      // A partition's queue settings are its disk's.
      if (rerr && rerr.Errno() == ENOENT) rerr = varReader.Read((device.parent_path() / var).string(), content);
      if (rerr) {
        const char* why = rerr.Errno() == ENOENT ? "IsNotExist" : "ReadFile";
        hb::log::Warnf("GetMountVars() %s failed (%s): %s", mountText(m), why, rerr);
        continue;
      }
      // Only a value of at most maxLen bytes followed by one final newline is kept: with maxLen
      // 10, "[mq-deadline] none\n" (19 bytes) is skipped, and so is any text with an inner
      // newline.
      if (content.empty() || content.size() > static_cast<std::size_t>(maxLen) + 1 ||
          content.find('\n') != content.size() - 1) {
        continue;
      }
      // Stores the value without its trailing newline.
      vars.push_back({m.line.mountPoint(), var, std::string(content.substr(0, content.size() - 1))});
    }
    // The options and type are added for every mount whose link resolved, even when both queue
    // reads failed.
    vars.push_back({m.line.mountPoint(), "config", m.line.options()});
    vars.push_back({m.line.mountPoint(), "fs_type", m.line.type()});
  }
  co_return Result{std::move(vars), hb::Error()};
}

// --- Collector ---------------------------------------------------------------

namespace {

// Runs one call on the pool and wakes the tick waiting for it, if any still
// is. Holds only the call, so a call that comes back after its collector
// has gone touches nothing freed.
asio::awaitable<void> runCall(std::shared_ptr<PooledFsStat::Call> call) {
  std::optional<FsStats> result;
  // Only a pointer goes to the pool thread (g++ 12 copies a non-trivial
  // temporary argument of a coroutine inside co_await bit by bit); the call
  // lives as long as this frame.
  const PooledFsStat::Call* c = call.get();
  // The lambda captures only the raw pointer; the call parameter keeps the Call alive for this
  // frame's lifetime.
  const auto fn = [c] { return c->fsStat(c->mountPoint); };
  try {
    auto r = co_await FsCallPool().Run(fn);
    result = r;
  } catch (const std::exception&) {
    // A failed call is a mount we cannot examine: skipped.
  }
  // done is set even when the call threw, and the result is then left empty.
  call->result = result;
  call->done = true;
  // Wakes the round's wait loop; the timer is shared, so it is still alive even after that round
  // has finished.
  call->wake->cancel();
}

}  // namespace

DisksUsageCollector::DisksUsageCollector(const CollectorContext& ctx, std::chrono::milliseconds deadline)
    : path_(ctx.roots.Path(Root::Proc, "mounts")),
      reader_(kDefaultBufferSize),
      openLog_(NewExpLogger("proc-mounts/open:", kMaxFailCount, ctx.log)),
      parseLog_(NewExpLogger("proc-mounts/parse:", kMaxFailCount, ctx.log)),
      host_(ctx.host),
      stat_("GetDisksUsage", ctx.fsStat ? ctx.fsStat : FsStatFunc(StatMountPoint), deadline) {}

bool DisksUsageCollector::Start() { return validStatFile("GetDisksUsage", path_); }

bool DisksUsageCollector::readMounts(Time tick, std::vector<MountLine>& lines) {
  std::string_view text;
  if (!openLog_->VerifyNoError(tick, reader_.Read(path_, text))) return false;
  auto [parsed, err] = parseMounts(text);
  if (!parseLog_->VerifyNoError(tick, err)) return false;
  lines = std::move(parsed);
  return true;
}

std::optional<Sample> DisksUsageCollector::CollectOnce(Time tick) {
  std::vector<MountLine> lines;
  if (!readMounts(tick, lines)) return std::nullopt;
  std::vector<std::optional<FsStats>> stats;
  stats.reserve(lines.size());
  // Calls the function directly and blocks, ignoring the deadline and the set of stuck mount
  // points.
  for (const auto& l : lines) stats.push_back(stat_.Func()(l.mountPoint()));
  return parseDiskUsageLinux(selectMounts(std::move(lines), stats), host_, TickTs(tick), &names_);
}

asio::awaitable<TickOutcome> DisksUsageCollector::Collect(Time tick) {
  TickOutcome o;
  std::vector<MountLine> lines;
  // A failed read returns an empty outcome with its default report; the failure has already gone
  // to the ExpLogger.
  if (!readMounts(tick, lines)) co_return o;
  const std::vector<std::optional<FsStats>> stats = co_await stat_.Stat(lines);
  o.samples.push_back(parseDiskUsageLinux(selectMounts(std::move(lines), stats), host_, TickTs(tick), &names_));
  o.report = Report::Ok;
  co_return o;
}

PooledFsStat::PooledFsStat(std::string who, FsStatFunc fsStat, std::chrono::milliseconds deadline)
    : who_(std::move(who)), fsStat_(std::move(fsStat)), deadline_(deadline) {}

asio::awaitable<std::vector<std::optional<FsStats>>> PooledFsStat::Stat(const std::vector<MountLine>& lines) {
  const auto ex = co_await asio::this_coro::executor;

  // Mounts whose call came back since the last round are asked again.
  for (auto it = stuck_.begin(); it != stuck_.end();) {
    if (!it->second->done) {
      ++it;
      continue;
    }
    hb::log::Printf("%s: stat of %s returned again", who_, it->first);
    it = stuck_.erase(it);
  }

  const auto until = std::chrono::steady_clock::now() + deadline_;
  // One timer per round, shared by every call; it expires at the deadline.
  auto wake = std::make_shared<asio::steady_timer>(ex, until);
  std::vector<std::shared_ptr<Call>> calls(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A mount point still stuck gets no call, so its entry below stays empty.
    if (stuck_.count(lines[i].mountPoint()) != 0) continue;
    calls[i] = std::make_shared<Call>(Call{fsStat_, lines[i].mountPoint(), std::nullopt, false, wake});
    // Exceptions from the spawned call are ignored; runCall already catches the pool's.
    asio::co_spawn(ex, runCall(calls[i]), [](std::exception_ptr) {});
  }
  for (;;) {
    bool pending = false;
    for (const auto& c : calls) pending = pending || (c && !c->done);
    if (!pending || std::chrono::steady_clock::now() >= until) break;
    // Each call that comes back cancels this wait; the deadline ends it.
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  std::vector<std::optional<FsStats>> stats(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!calls[i]) continue;
    if (calls[i]->done) {
      stats[i] = calls[i]->result;
      continue;
    }
    // Only the first line with a given mount point adds an entry and logs the warning, so
    // duplicate lines in one round warn once.
    if (stuck_.emplace(lines[i].mountPoint(), calls[i]).second) {
      hb::log::Warnf("%s: stat of %s has not returned within %dms; left out until it does", who_,
                     lines[i].mountPoint(), deadline_.count());
    }
  }
  co_return stats;
}

std::vector<std::string> PooledFsStat::Stuck() const {
  std::vector<std::string> out;
  // The map keeps its keys in order, so the list comes out sorted.
  for (const auto& [mp, call] : stuck_) out.push_back(mp);
  return out;
}

}  // namespace hb::collectors
