// The CPU-side collectors: CPU time from /proc/stat, CPU frequency from
// /proc/cpuinfo and the load average from /proc/loadavg, one sample per tick.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "collectors/collector.hpp"
#include "collectors/explogger.hpp"
#include "collectors/line_reader.hpp"
#include "common/error.hpp"
#include "runtime/queue.hpp"
#include "status/checkin.hpp"
#include "telemetry/sample.hpp"
#include "telemetry/ts.hpp"
#include "ticker/ticker.hpp"

namespace hb::collectors {

inline constexpr const char* kProcStat = "/proc/stat";
inline constexpr const char* kProcCpuinfo = "/proc/cpuinfo";
inline constexpr const char* kProcLoadavg = "/proc/loadavg";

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

using ParseResult = std::pair<Sample, hb::Error>;

// CPU times, kernel counters and core count from /proc/stat. prevTotal and
// prevIdle are "os.cpu.total_us" and "os.cpu.idle_us" of the previous
// sample (0 at first), from which "os.cpu.util_pml" is computed.
ParseResult parseCpuStatusLinux(LineReader& r, uint64_t host, Ts ts, double prevTotal, double prevIdle);
// "os.cpu.freq_mhz": the sum of the "cpu MHz" lines of /proc/cpuinfo.
ParseResult parseCpuFreqLinux(LineReader& r, uint64_t host, Ts ts);
// "os.cpu.loadavg": the one-minute load average of /proc/loadavg.
ParseResult parseLoadavgLinux(LineReader& r, uint64_t host, Ts ts);

// One tick of GetCpusStatus. Keeps the previous sample's total and idle time.
class CpuStatusCollector {
 public:
  explicit CpuStatusCollector(uint64_t host, std::string path = kProcStat, const ExpLogFunc& log = WarnLogger());
  std::optional<Sample> CollectOnce(Time tick);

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
class CpuFreqCollector {
 public:
  explicit CpuFreqCollector(uint64_t host, std::string path = kProcCpuinfo, const ExpLogFunc& log = WarnLogger());
  std::optional<Sample> CollectOnce(Time tick);
  FileCollector& File() { return file_; }

 private:
  FileCollector file_;
  uint64_t host_;
};

// One tick of GetLoadavg.
class LoadavgCollector {
 public:
  explicit LoadavgCollector(uint64_t host, std::string path = kProcLoadavg, const ExpLogFunc& log = WarnLogger());
  std::optional<Sample> CollectOnce(Time tick);
  FileCollector& File() { return file_; }

 private:
  FileCollector file_;
  uint64_t host_;
};

// The collector tasks: one sample per tick on out until the tick queue
// closes. A file that cannot be opened or parsed is logged with back-off
// and reported as Error(""), and the task carries on.
asio::awaitable<void> GetCpusStatus(Queue<Sample> out, uint64_t host, Queue<ticker::Tick> ticks,
                                    std::shared_ptr<status::State> state, std::string path = kProcStat);
asio::awaitable<void> GetCpusFreq(Queue<Sample> out, uint64_t host, Queue<ticker::Tick> ticks,
                                  std::shared_ptr<status::State> state, std::string path = kProcCpuinfo);
asio::awaitable<void> GetLoadavg(Queue<Sample> out, uint64_t host, Queue<ticker::Tick> ticks,
                                 std::shared_ptr<status::State> state, std::string path = kProcLoadavg);

}  // namespace hb::collectors
