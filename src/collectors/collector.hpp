// What every collector shares: the Collector interface (one tick's work,
// without any queue, so benchmarks and tests call it directly), the read of
// one file per tick with its two back-off loggers, the start-up file check,
// and the tick loop that sends the samples and reports health.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/explogger.hpp"
#include "collectors/file_reader.hpp"
#include "collectors/roots.hpp"
#include "common/error.hpp"
#include "process/options.hpp"
#include "runtime/queue.hpp"
#include "status/checkin.hpp"
#include "telemetry/sample.hpp"
#include "telemetry/ts.hpp"
#include "ticker/ticker.hpp"

namespace hb::collectors {

namespace asio = boost::asio;

// First buffer sizes: /proc/stat grows with the number of CPUs and
// interrupts; every other file is small. Buffers grow when a file is larger.
inline constexpr std::size_t kProcStatBufferSize = 32768;
inline constexpr std::size_t kDefaultBufferSize = 4096;

// An entry of a metric table: name suffix, the Specimen type to emit and a
// multiplier for the raw value (0 where a table does not scale).
// (Not POSIX's struct stat: that one is ::stat.)
struct stat {
  const char* name;
  uint8_t teltype;
  double factor;
};

// The full metric names of a table: prefix + each entry's name (or the entry,
// for a table of names). Callers keep the result in a function-local static,
// so a tick concatenates nothing.
template <class Entry, std::size_t N>
std::array<std::string, N> MetricNames(std::string_view prefix, const std::array<Entry, N>& table) {
  std::array<std::string, N> names;
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = prefix;
    if constexpr (requires { table[i].name; }) {
      names[i] += table[i].name;
    } else {
      names[i] += table[i];
    }
  }
  return names;
}

// Positions of a fixed set of keys, for parsers that meet every key of a
// file and keep few of them: a hash of the length and three bytes into a
// small open-addressed table, so a miss costs a few loads and no hash of the
// whole key.
class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // keys[i] is found at i; at most kSlots / 2 keys.
  template <class Range, class Proj>
  KeyIndex(const Range& keys, Proj key) {
    for (const auto& k : keys) keys_.emplace_back(key(k));
    for (std::size_t i = 0; i < keys_.size() && i < kSlots / 2; ++i) {
      std::size_t at = hash(keys_[i]);
      while (slots_[at] != 0) at = (at + 1) % kSlots;
      slots_[at] = static_cast<uint16_t>(i + 1);
    }
  }

  // The position of key, or npos.
  std::size_t Find(std::string_view key) const {
    if (key.empty()) return npos;
    for (std::size_t at = hash(key);; at = (at + 1) % kSlots) {
      const uint16_t slot = slots_[at];
      if (slot == 0) return npos;
      if (keys_[slot - 1] == key) return slot - 1;
    }
  }

 private:
  static constexpr std::size_t kSlots = 512;
  static std::size_t hash(std::string_view k) {
    if (k.empty()) return 0;
    const auto b = [&k](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(k[i])); };
    return (k.size() * 31 + b(0) * 7 + b(k.size() / 2) * 131 + b(k.size() - 1) * 17) % kSlots;
  }

  std::vector<std::string> keys_;
  std::array<uint16_t, kSlots> slots_{};
};

// The whole Unix seconds of a tick.
inline Ts TickTs(Time t) {
  return Ts(static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count()));
}

// Stores a metric, replacing one of the same name without allocating.
inline void Put(Sample& s, std::string_view name, double value, uint8_t type) { s.Points.Set(name, value, type); }

// A parse's outcome: the sample, or the error that explains why there is
// none.
using ParseResult = std::pair<Sample, hb::Error>;

// Start-up check of a collector's file: false (after one line saying why)
// when the file does not exist, cannot be read or is empty, in which case
// the collector returns at once.
bool validStatFile(std::string_view name, const std::string& path);

// What stat and statfs say about a mount point.
struct FsStats {
  uint64_t dev = 0;  // the device number of the filesystem
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t availBlocks = 0;  // free blocks unprivileged users may take
  uint64_t freeInodes = 0;
  uint64_t flags = 0;  // statfs mount flags (ST_RDONLY, ...)
};

// stat and statfs of a mount point, following links; nothing when either
// fails. Either may block for minutes (a dead NFS server, a failing disk).
using FsStatFunc = std::function<std::optional<FsStats>(const std::string& mountPoint)>;

// What a collector is made from.
struct CollectorContext {
  uint64_t host = 0;
  Roots roots;
  ExpLogFunc log = WarnLogger();
  FsStatFunc fsStat = nullptr;  // empty: the system calls
  process::MonitorOptions process{};
};

// The check-in report of a tick.
enum class Report { Ok, Warn, Error, None };

class MAThrottler;

// Everything one tick did: the samples to send, in order, the check-in
// report, and whether the collector gave up (its task then returns).
struct TickOutcome {
  std::vector<Sample> samples;
  Report report = Report::Error;
  bool finished = false;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Once before the first tick: false ends the task at once, without a
  // check-in report (the start-up file check).
  virtual bool Start() { return true; }
  // One tick's work: the sample to send, or nothing when the tick produced
  // none (the failure is logged with back-off).
  virtual std::optional<Sample> CollectOnce(Time tick) = 0;
  // The whole tick, for collectors that send several samples, report
  // otherwise or give up. By default CollectOnce's sample with Ok, or Error.
  virtual TickOutcome Tick(Time tick);
  // The tick as the task runs it. Collectors whose system calls can block
  // for long await them here, off the event loop; by default Tick.
  virtual asio::awaitable<TickOutcome> Collect(Time tick);
  // A collector too costly for every tick paces itself: its task runs it
  // when this throttler says, with the run's start time, and takes the ticks
  // only as the sign to stop. Null (the default): one run per tick.
  virtual MAThrottler* Throttler() { return nullptr; }
};

// One file read per tick with its buffer and its two back-off loggers
// ("<file>/open:" and "<file>/parse:").
class FileCollector {
 public:
  FileCollector(std::string path, std::size_t bufferSize, std::string openPrefix, std::string parsePrefix,
                const ExpLogFunc& log);

  // Reads the file and runs parse(content, ts) on it. The sample when the
  // parse succeeded with at least one metric; otherwise nothing, with a read
  // or parse failure logged through the loggers.
  template <class Parse>
  std::optional<Sample> Collect(Time t, Parse&& parse) {
    std::string_view content;
    if (!read(t, content)) return std::nullopt;
    auto [sample, err] = parse(content, TickTs(t));
    if (!parseLog_->VerifyNoError(t, err) || sample.Points.empty()) return std::nullopt;
    return std::optional<Sample>(std::move(sample));
  }

  const std::string& Path() const { return path_; }
  ExpLogger& OpenLog() { return *openLog_; }
  ExpLogger& ParseLog() { return *parseLog_; }

 private:
  // False after a failure reported to the open logger.
  bool read(Time t, std::string_view& content);

  std::string path_;
  FileReader reader_;
  std::unique_ptr<ExpLogger> openLog_;
  std::unique_ptr<ExpLogger> parseLog_;
};

// The tick loop: Start, then for each tick until the tick queue closes,
// Collect; send the samples (waiting while the output queue is full) and
// report as the tick says; return when the collector has given up.
asio::awaitable<void> RunCollector(Queue<Sample> out, Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state,
                                   std::unique_ptr<Collector> collector);

}  // namespace hb::collectors
