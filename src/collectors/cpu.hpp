// The CPU-side collectors: CPU time from /proc/stat, CPU frequency from
// /proc/cpuinfo and the load average from /proc/loadavg, one sample per tick.
//
// Each file has a parser (its bytes in, a typed record out) and a collector
// that reads the file every tick, turns the record into a sample and keeps
// what the next tick needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "collectors/collector.hpp"
#include "common/error.hpp"
#include "telemetry/sample.hpp"
#include "telemetry/ts.hpp"

namespace hb::collectors {

// The values of the aggregate "cpu" line of /proc/stat, in order.
inline constexpr std::array<stat, 10> kCpuFields{{
    {"user_us", kCumulativeType, 0},
    {"nice_us", kCumulativeType, 0},
    {"sys_us", kCumulativeType, 0},
    {"idle_us", kCumulativeType, 0},
    {"io_wait_us", kCumulativeType, 0},
    {"irq_us", kCumulativeType, 0},
    {"softirq_us", kCumulativeType, 0},
    {"steal_us", kCumulativeType, 0},
    {"guest_us", kCumulativeType, 0},
    {"guest_nice_us", kCumulativeType, 0},
}};

// The single-value lines of /proc/stat that are kept.
enum class StatCounter { Ctxt, Processes, Intr, ProcsRunning, ProcsBlocked };
inline constexpr std::size_t kStatCounters = 5;

// What /proc/stat says. CPU times are in microseconds; a value that is not a
// number reads as 0.
struct ProcStat {
  std::array<std::optional<double>, kCpuFields.size()> cpu;  // the aggregate line, as far as it goes
  std::array<std::optional<double>, kStatCounters> counters;  // by StatCounter
  double busy = 0;  // the aggregate line's times but idle
  double all = 0;   // all of its times
  int64_t cores = 0;  // "cpuN" lines
};

// "os.cpu.freq_mhz": the sum of the "cpu MHz" lines of /proc/cpuinfo.
struct CpuInfo {
  double mhzSum = 0;
};

// The one-minute load average of /proc/loadavg.
struct LoadAvg {
  double load1 = 0;
};

std::pair<ProcStat, hb::Error> parseProcStat(std::string_view text);
std::pair<CpuInfo, hb::Error> parseCpuInfo(std::string_view text);
std::pair<LoadAvg, hb::Error> parseLoadAvg(std::string_view text);

// The sample of /proc/stat. prevTotal and prevIdle are "os.cpu.total_us" and
// "os.cpu.idle_us" of the previous sample (0 at first), from which
// "os.cpu.util_pml" is computed. Fails when the file had nothing we know.
ParseResult cpuStatusSample(const ProcStat& st, uint64_t host, Ts ts, double prevTotal, double prevIdle);

// The samples of /proc/cpuinfo and /proc/loadavg.
Sample cpuFreqSample(const CpuInfo& info, uint64_t host, Ts ts);
Sample loadavgSample(const LoadAvg& avg, uint64_t host, Ts ts);

// One tick of GetCpusStatus. Keeps the previous sample's total and idle time.
class CpuStatusCollector final : public Collector {
 public:
  explicit CpuStatusCollector(const CollectorContext& ctx);
  std::optional<Sample> CollectOnce(Time tick) override;

  double PrevTotal() const { return prevTotal_; }
  double PrevIdle() const { return prevIdle_; }
  FileCollector& File() { return file_; }

 private:
  FileCollector file_;
  uint64_t host_;
  double prevTotal_ = 0;
  double prevIdle_ = 0;
};

// One tick of GetCpusFreq.
class CpuFreqCollector final : public Collector {
 public:
  explicit CpuFreqCollector(const CollectorContext& ctx);
  std::optional<Sample> CollectOnce(Time tick) override;
  FileCollector& File() { return file_; }

 private:
  FileCollector file_;
  uint64_t host_;
};

// One tick of GetLoadavg.
class LoadavgCollector final : public Collector {
 public:
  explicit LoadavgCollector(const CollectorContext& ctx);
  std::optional<Sample> CollectOnce(Time tick) override;
  FileCollector& File() { return file_; }

 private:
  FileCollector file_;
  uint64_t host_;
};

}  // namespace hb::collectors
