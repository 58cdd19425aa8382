// GetProcessStatus: once a tick, every process of the proc tree into the
// process table; metrics of the heaviest programs (CPU, memory, optionally
// context switches) and of the service's own agents, system-wide process
// totals, a count per process state, and per-instance metrics of each
// running sibling agent under the host ID it serves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/collector.hpp"
#include "process/options.hpp"
#include "process/ps_data.hpp"
#include "process/readers.hpp"
#include "telemetry/ewma.hpp"

namespace hb::collectors {

// The fifteen values written per program (or per agent instance).
struct ProcessMetrics {
  double count = 0;
  double user = 0;  // CPU ticks per second
  double system = 0;
  double virtualMem = 0;
  double residentMem = 0;
  double charsRead = 0, charsWritten = 0, readSyscalls = 0, writeSyscalls = 0, bytesRead = 0, bytesWritten = 0,
         cancelledWriteBytes = 0;
  double fdCount = 0;
  double voluntary = 0, nonvoluntary = 0;
};

// Writes prefix + each suffix (".count", ".user_us", ...), all gauges; the CPU
// ticks become microseconds of CPU per second.
void addProcessMetrics(Sample& s, std::string_view prefix, const ProcessMetrics& m);

// The host ID an agent serves, from its NUL-separated command line: the
// number after "--host-id=" (not at its very start); `own` without that
// argument; nothing when the number does not parse.
std::optional<uint64_t> HostIdOfCommandLine(std::string_view cmdline, uint64_t own);

class ProcessStatusCollector final : public Collector {
 public:
  explicit ProcessStatusCollector(const CollectorContext& ctx);

  bool Start() override;
  std::optional<Sample> CollectOnce(Time tick) override;

  const process::PsData& Table() const { return ps_; }
  const process::ProcessStatusTracker& Tracker() const { return tracker_; }

 private:
  // The first failure of one kind in a scan, and how many there were: one
  // line per kind and scan at most, and fewer as the failure persists.
  struct ScanFailures {
    std::unique_ptr<ExpLogger> log;
    int count = 0;
    uint32_t pid = 0;
    process::ReadStatus status;
    void Note(uint32_t p, const process::ReadStatus& s) {
      if (count++ == 0) {
        pid = p;
        status = s;
      }
    }
  };
  void report(ScanFailures& f, Time t, std::string_view leaf);
  void scan(Sample& s, Time tick);
  void rank(Ts ts);
  void addPerInstanceAgentMetrics(Sample& s, const std::string& fullName, const process::ProgramData& program);

  uint64_t host_;
  process::MonitorOptions opts_;
  // Entries of the family (their 15-byte forms) and, from the second on,
  // each with its full name for the per-instance metrics.
  std::vector<std::string> family_;
  std::vector<std::pair<std::string, std::string>> instances_;
  process::ProcReader reader_;
  process::PsData ps_;
  process::ProcessStatusTracker tracker_;
  std::unique_ptr<ExpLogger> readdirLog_;
  ScanFailures statFailures_;
  ScanFailures ioFailures_;
  std::unique_ptr<MovingAverage> fdAverage_;
  std::vector<uint32_t> pids_;
  process::ProcStats stat_;
  std::array<int, 256> states_{};
  std::string name_;  // metric names are built here
};

}  // namespace hb::collectors
