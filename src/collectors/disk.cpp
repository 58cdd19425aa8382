/*
 * Reads /proc/diskstats each tick and turns its lines into per-device metrics plus machine totals.
 * parseDiskStats splits the text into DiskLine records whose names view the read buffer. refresh
 * keeps the set of whole disks (entries of /sys/block with an empty slaves directory) and reloads
 * it at most every ten minutes. sample writes each device's points but adds only whole disks into
 * the totals. deviceNames caches the scrubbed metric names per device, so a tick builds no strings
 * for devices it already knows.
 */
#include "collectors/disk.hpp"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "collectors/text.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "telemetry/scrub.hpp"

namespace hb::collectors {

namespace {

// Process-wide: the warning about a name scrubbed to nothing is written once.
std::atomic<bool> scrubbedToNothing{false};

// True when the directory has no entry but "." and "..".
std::pair<bool, hb::Error> isEmpty(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return {false, hb::Error::FromErrno("open " + path, errno)};
  bool empty = true;
  // errno is cleared first because readdir returns null both at the end and on failure. It is only
  // checked when no entry was found, since an early break leaves it meaningless.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    empty = false;
    break;
  }
  const int err = errno;
  ::closedir(d);
  if (empty && err != 0) return {false, hb::Error::FromErrno("readdirent " + path, err)};
  return {empty, {}};
}

}  // namespace

std::pair<std::vector<DiskLine>, hb::Error> parseDiskStats(std::string_view text) {
  std::vector<DiskLine> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    std::array<std::string_view, 14> f;
    std::size_t n = 0;
    Fields fields(line);
    std::string_view field;
    // Newer kernels add columns (discards, flushes): beyond the fourteenth
    // they are counted but not read.
    while (fields.Next(field)) {
      if (n < f.size()) f[n] = field;
      ++n;
    }
    if (n == 0) continue;
    // Only seven fields (the short form) or fourteen and more are accepted. Any other count, such
    // as ten, fails the whole file.
    if (n < 14 && n != 7) {
      return {std::vector<DiskLine>{},
              hb::Error(hb::log::Sprintf("Unexpected number of elements in line from /proc/diskstats: %d", n))};
    }
    DiskLine d;
    d.name = f[2];
    d.full = n >= 14;
    const auto value = [](std::string_view s) {
      double v = 0;
      return ParseFloat(s, v) == NumError::None ? v : 0;
    };
    if (d.full) {
      for (std::size_t i = 0; i < kDiskFields.size(); ++i) d.values[i] = value(f[3 + i]);
    } else {
      // A short line's four values go to positions 0, 2, 4 and 6: "8 1 sda1 100 200 300 400" sets
      // read_tput 100, read_sectors 200, write_tput 300 and write_sectors 400, and the rest stay
      // 0.
      for (std::size_t i = 0; i < kShortDiskFields.size(); ++i) d.values[kShortDiskFields[i]] = value(f[3 + i]);
    }
    out.push_back(d);
  }
  return {std::move(out), hb::Error()};
}

std::pair<std::vector<std::string>, hb::Error> getBlockDevicesWithoutSlaves(const std::string& sysBlock) {
  DIR* d = ::opendir(sysBlock.c_str());
  if (d == nullptr) return {{}, hb::Error::FromErrno("open " + sysBlock, errno)};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    // All names are gathered and the directory is closed before any slaves directory is opened.
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::vector<std::string> out;
  for (auto& n : names) {
    auto [empty, err] = isEmpty(sysBlock + "/" + n + "/slaves");
    // A single unreadable or missing slaves directory fails the whole list.
    if (err) return {{}, std::move(err)};
    if (empty) out.push_back(std::move(n));
  }
  return {std::move(out), hb::Error()};
}

DisksStatusCollector::DisksStatusCollector(const CollectorContext& ctx)
    : file_(ctx.roots.Path(Root::Proc, "diskstats"), kDefaultBufferSize, "proc-diskstats/open:",
            "proc-diskstats/parse:", ctx.log),
      sysBlock_(ctx.roots.Path(Root::Sys, "block")),
      host_(ctx.host) {}

bool DisksStatusCollector::Start() { return validStatFile("GetDisksStatus", file_.Path()); }

const std::array<std::string, kDiskFields.size() + 1>& DisksStatusCollector::deviceNames(std::string_view name) {
  auto it = names_.find(std::string(name));
  if (it != names_.end()) return it->second;
  // Once 1024 names are cached, the map is emptied and refilled on demand. A returned reference
  // stays valid until that happens on a later call.
  if (names_.size() >= 1024) names_.clear();  // devices come and go
  std::string raw(name);
  for (char& c : raw) c = c == '/' ? '_' : c;
  std::string component = ScrubMetricNameComponent(raw);
  if (component.empty()) {
    component.push_back('_');
    // exchange makes the warning appear once per process, across all collectors, even when threads
    // race.
    if (!scrubbedToNothing.exchange(true)) hb::log::Warnln("parseDisksStatusLinux scrubbed name down to zero:", name);
  }
  std::array<std::string, kDiskFields.size() + 1> full;
  for (std::size_t i = 0; i < kDiskFields.size(); ++i) full[i] = "os.disk." + component + "." + kDiskFields[i].name;
  full[kDiskFields.size()] = "os.disk." + component + ".tput";
  return names_.emplace(std::string(name), std::move(full)).first->second;
}

ParseResult DisksStatusCollector::sample(const std::vector<DiskLine>& lines, Ts ts) {
  static const auto totalNames = MetricNames("os.disk.", kDiskFields);
  Sample s{host_, ts, {}};
  if (lines.empty()) return {std::move(s), hb::Error("No samples to return after parsing /proc/diskstats")};
  s.Points.reserve((lines.size() + 1) * (kDiskFields.size() + 1));
  std::array<double, kDiskFields.size()> totals{};
  double tput = 0;
  for (const DiskLine& d : lines) {
    const bool whole = wholeDisks_.count(std::string(d.name)) != 0;
    const auto& names = deviceNames(d.name);
    const auto put = [&](std::size_t i) {
      // Every point of a short line is sent as cumulative. Totals add raw values and apply the
      // factor once at the end, so 7 with factor 1000 becomes 7000.
      Put(s, names[i], d.values[i] * kDiskFields[i].factor, d.full ? kDiskFields[i].teltype : kCumulativeType);
      if (whole) totals[i] += d.values[i];
    };
    if (d.full) {
      for (std::size_t i = 0; i < kDiskFields.size(); ++i) put(i);
    } else {
      for (std::size_t i : kShortDiskFields) put(i);
    }
    // Positions 0 and 4: values of 10 and 5 give a device tput of 15, which is added to
    // os.disk.tput only for a whole disk.
    const double lineTput = d.values[0] + d.values[4];
    Put(s, names[kDiskFields.size()], lineTput, kCumulativeType);
    if (whole) tput += lineTput;
  }
  for (std::size_t i = 0; i < kDiskFields.size(); ++i) {
    Put(s, totalNames[i], totals[i] * kDiskFields[i].factor, kDiskFields[i].teltype);
  }
  Put(s, "os.disk.tput", tput, kCumulativeType);
  return {std::move(s), hb::Error()};
}

bool DisksStatusCollector::refresh(Time tick) {
  using namespace std::chrono_literals;
  // lastRefresh_ starts at the epoch, so the first tick refreshes; after that, only ticks more
  // than 600 s past the last success do. A failed refresh leaves lastRefresh_ unchanged, so the
  // next tick retries.
  if (!refreshEnabled_ || tick - lastRefresh_ <= 600s) return true;
  auto [list, err] = getBlockDevicesWithoutSlaves(sysBlock_);
  // ENOENT disables refreshing only while no list was ever loaded; once one was, the old list is
  // kept and the error is logged.
  if (err && wholeDisks_.empty() && err.Errno() == ENOENT) {
    // No /sys/block here (a container): totals stay 0 for good.
    refreshEnabled_ = false;
    lastRefresh_ = tick;
    return true;
  }
  if (err) {
    file_.OpenLog().VerifyNoError(tick, err);
    return false;
  }
  wholeDisks_ = {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
  lastRefresh_ = tick;
  return true;
}

std::optional<Sample> DisksStatusCollector::CollectOnce(Time tick) {
  bool parseFailed = false;
  std::optional<Sample> s = file_.Collect(tick, [&](std::string_view text, Ts ts) -> ParseResult {
    // A failed refresh yields an empty sample with no error, so parseFailed stays false.
    if (!refresh(tick)) return {Sample{host_, ts, {}}, hb::Error()};
    auto [lines, err] = parseDiskStats(text);
    ParseResult r = err ? ParseResult{Sample{host_, ts, {}}, std::move(err)} : sample(lines, ts);
    parseFailed = static_cast<bool>(r.second);
    return r;
  });
  if (parseFailed && file_.ParseLog().IsFirstError()) {
    // Once, for diagnosis: the file we could not read.
    FileReader again;
    std::string_view content;
    // A separate reader rereads the file. Read returns an empty error on success, so the content
    // is written only when the reread worked.
    if (!again.Read(file_.Path(), content)) {
      hb::log::Warnf("%s len=%d:\n%s", file_.Path(), content.size(), content);
    }
  }
  return s;
}

}  // namespace hb::collectors
