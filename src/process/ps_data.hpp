// The process table: what the process monitor knows about the running
// processes between two scans. Processes are grouped into programs by their
// command name, counters become per-second rates, processes that are gone
// are purged, and a bounded set of "tracked" programs, least recently
// refreshed first out, decides which programs get metrics of their own.
//
// A process is known by its pid and its start time: a pid the kernel hands
// to a new process never carries the old one's counters over.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "process/readers.hpp"
#include "telemetry/deriver.hpp"
#include "telemetry/sample.hpp"
#include "telemetry/ts.hpp"

namespace hb::process {

// Hash accepting std::string and std::string_view alike, so look-ups of
// programs by a borrowed name need no temporary string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One process. The rates are per second over the last interval, 0 for the
// first scan that sees the process and whenever a counter went backwards.
struct ProcessData {
  uint64_t startTime = 0;  // clock ticks after boot: with the pid, the identity
  double virtualMem = 0;
  double residentMem = 0;
  Deriver userTimeDer;
  double userTime = 0;  // ticks per second
  Deriver systemTimeDer;
  double systemTime = 0;
  uint64_t watermark = 0;  // scan generation in which it was last seen
  Deriver voluntaryCtxtDer;
  double voluntaryCtxt = 0;
  Deriver nonvoluntaryCtxtDer;
  double nonvoluntaryCtxt = 0;
  Deriver charsReadDer, charsWrittenDer, readSyscallsDer, writeSyscallsDer, bytesReadDer, bytesWrittenDer,
      cancelledWriteBytesDer;
  double charsRead = 0, charsWritten = 0, readSyscalls = 0, writeSyscalls = 0, bytesRead = 0, bytesWritten = 0,
         cancelledBytesWritten = 0;
};

using UsageList = std::list<std::string>;

// All processes of one command name.
struct ProgramData {
  std::string Name;  // as the kernel keeps it: at most 15 bytes
  std::unordered_map<uint32_t, ProcessData> Pids;
  std::optional<UsageList::iterator> UsageListNode;  // while tracked

  // Sums over the program's processes, computed on every call.
  double UserTicks() const;
  double SystemTicks() const;
  double VirtualMem() const;
  double ResidentMem() const;
  double CharsRead() const;
  double CharsWritten() const;
  double ReadSyscalls() const;
  double WriteSyscalls() const;
  double BytesRead() const;
  double BytesWritten() const;
  double CancelledWriteBytes() const;
  // Open descriptors over the processes, read anew on every call.
  uint32_t FileDescriptorCount(ProcReader& reader) const;
  // Voluntary and non-voluntary switches per second. Each status file is
  // read at most once per scan (the first call at ts); later calls at the
  // same ts sum the rates already taken.
  std::pair<double, double> ContextSwitches(Ts ts, ProcReader& reader);

 private:
  template <class F>
  double sum(F field) const {
    double s = 0;
    for (const auto& [pid, p] : Pids) s += p.*field;
    return s;
  }
};

// "a ranks at or below b".
using ProgramLess = std::function<bool(ProgramData& a, ProgramData& b)>;

bool CompUticks(ProgramData& a, ProgramData& b);
bool CompSticks(ProgramData& a, ProgramData& b);
bool CompVirtualMem(ProgramData& a, ProgramData& b);
bool CompResidentMem(ProgramData& a, ProgramData& b);
ProgramLess CompContextSwitches(Ts ts, ProcReader& reader);

class PsData {
 public:
  using Programs = std::unordered_map<std::string, ProgramData, NameHash, std::equal_to<>>;

  // Records one process seen in the current scan. A process whose start
  // time differs from the one recorded under its pid is a new process.
  void AddVal(std::string_view name, uint32_t pid, uint32_t ppid, uint64_t startTime, uint64_t utime,
              uint64_t stime, uint64_t vsize, uint64_t rss, const IOStats* io, Ts ts);
  // After each complete scan, exactly once: drops the processes the scan
  // did not see and returns the names of the programs left without any.
  std::vector<std::string> Purge();
  ProgramData* GetProgram(std::string_view name);
  // The sums over the processes added since the last call, and the number of
  // processes in the table; starts the next sums.
  std::pair<ProcessData, int> GetCatchall();
  // The n programs that rank highest, highest first; of equal ones, the one
  // met later comes first.
  std::vector<ProgramData*> GetTop(std::size_t n, const ProgramLess& less);

  const Programs& GetPrograms() const { return programs_; }
  int TotalPIDs() const { return totalPIDs_; }

 private:
  uint64_t noPurgeWatermark_ = 0;
  Programs programs_;
  ProcessData total_;
  int totalPIDs_ = 0;
};

// At most maxProcesses programs; the least recently refreshed leaves first.
class ProcessStatusTracker {
 public:
  explicit ProcessStatusTracker(int maxProcesses) : maxProcesses_(maxProcesses) {}

  void AddTrackedProgram(ProgramData& p);
  void RemoveTrackedProgram(std::string_view name);
  const std::unordered_map<std::string, ProgramData*, NameHash, std::equal_to<>>& GetTrackedPrograms() const {
    return tracked_;
  }
  int GetNumTracked() const { return static_cast<int>(tracked_.size()); }
  // Least recently refreshed first.
  const UsageList& Usage() const { return processByUsage_; }

 private:
  UsageList processByUsage_;
  std::unordered_map<std::string, ProgramData*, NameHash, std::equal_to<>> tracked_;
  int maxProcesses_;
};

}  // namespace hb::process
