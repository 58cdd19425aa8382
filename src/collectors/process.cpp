/*
 * Collects process metrics from the proc tree once a tick. CollectOnce lists the pids, and scan
 * reads each process's stat file (and io file, when available) into the process table and counts
 * process states. The tracker then drops programs that vanished and adds the top programs of each
 * ranking and the configured agent family. Each tracked program, the process totals, every state
 * seen and each agent instance are written as gauges into one sample through addProcessMetrics and
 * Put. ScanFailures and report collapse each scan's read failures of one kind into one debug-level
 * line.
 */
#include "collectors/process.hpp"

#include <charconv>
#include <cstring>

#include "common/text.hpp"
#include "log/log.hpp"
#include "telemetry/scrub.hpp"

namespace hb::collectors {

namespace {

// The kernel keeps at most this many bytes of a command name.
constexpr std::size_t kCommLen = 15;
// Programs per ranking.
constexpr std::size_t kTopN = 10;
// Under the "auto" policy, per-program descriptor counts stop above this
// many open files on the system: each count lists a directory per process.
constexpr double kMaxAutoDescriptors = 20000;
// CPU ticks per second to microseconds of CPU per second.
constexpr double kTickToUs = 10000;

// Per-process read failures go to the debug log: they are expected (a
// process of another user, a process that is ending) and only help when
// looking for something.
ExpLogFunc DebugLogger() {
  return [](const std::string& prefix, const std::string& error) { log::Debugln(prefix, error); };
}

// Keeps the three policy values whose integers are 0 to 2 and turns any other value cast into the
// enum into Auto.
process::DescriptorPolicy clampPolicy(process::DescriptorPolicy p) {
  const int v = static_cast<int>(p);
  return v >= 0 && v <= 2 ? p : process::DescriptorPolicy::Auto;
}

}  // namespace

// Writes fifteen gauges named prefix plus suffix, reusing one string for every name; with prefix
// "os.ps.x" and user at 2.5 ticks per second, "os.ps.x.user_us" gets 25000.
void addProcessMetrics(Sample& s, std::string_view prefix, const ProcessMetrics& m) {
  struct Entry {
    const char* suffix;
    double value;
  };
  const Entry entries[] = {
      {".count", m.count},
      {".user_us", m.user * kTickToUs},
      {".sys_us", m.system * kTickToUs},
      {".bytes_virtual_mem", m.virtualMem},
      {".bytes_resident_mem", m.residentMem},
      {".chars_read", m.charsRead},
      {".chars_written", m.charsWritten},
      {".syscalls_read", m.readSyscalls},
      {".syscalls_write", m.writeSyscalls},
      {".bytes_read", m.bytesRead},
      {".bytes_written", m.bytesWritten},
      {".bytes_cancelled_write", m.cancelledWriteBytes},
      {".fd_count", m.fdCount},
      {".vol_ctxt", m.voluntary},
      {".nonvol_ctxt", m.nonvoluntary},
  };
  std::string name;
  name.reserve(prefix.size() + 24);
  for (const Entry& e : entries) {
    name.assign(prefix);
    name += e.suffix;
    Put(s, name, e.value, kGaugeType);
  }
}

std::optional<uint64_t> HostIdOfCommandLine(std::string_view cmdline, uint64_t own) {
  constexpr std::string_view kFlag = "--host-id=";
  const std::size_t at = cmdline.find(kFlag);
  // An absent flag, or one at offset 0, means the agent serves `own`.
  if (at == std::string_view::npos || at == 0) return own;
  std::string_view digits = cmdline.substr(at + kFlag.size());
  // from_chars takes no '+', so one is dropped here; a '-' or any other non-digit still fails and
  // gives nothing.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  uint64_t id = 0;
  // Parsing stops at the first non-digit, such as the NUL after the argument, so "--host-id=42"
  // followed by a NUL gives 42; a number past 64 bits is out of range and gives nothing.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc()) return std::nullopt;
  // An explicit 0 also means `own`.
  return id == 0 ? own : id;
}

namespace {

process::MonitorOptions withDefaults(process::MonitorOptions o) {
  o.descriptors = clampPolicy(o.descriptors);
  return o;
}

}  // namespace

ProcessStatusCollector::ProcessStatusCollector(const CollectorContext& ctx)
    : host_(ctx.host),
      opts_(withDefaults(ctx.process)),
      reader_(ctx.roots.proc),
      tracker_(opts_.maxProcesses),
      readdirLog_(NewExpLogger("proc/readdir:", kMaxFailCount, ctx.log)),
      fdAverage_(NewMovingAverage(20)) {
  // Both per-scan failure loggers write at debug level, through DebugLogger.
  statFailures_.log = NewExpLogger("warning:", kMaxFailCount, DebugLogger());
  ioFailures_.log = NewExpLogger("couldn't read IO stats", kMaxFailCount, DebugLogger());
  // Command names are cut by the kernel: look the family up by the cut
  // names, report the instances under the full ones.
  for (std::size_t i = 0; i < opts_.agentFamily.size(); ++i) {
    const std::string& full = opts_.agentFamily[i];
    std::string cut = full.substr(0, kCommLen);
    // The first entry is tracked like the others but gets no per-instance metrics; a family {A, B,
    // C} gives family_ all three cut names and instances_ only B and C.
    if (i > 0) instances_.emplace_back(cut, full);
    family_.push_back(std::move(cut));
  }
  pids_.reserve(4096);
}

// Probes the reader once; starting never fails.
bool ProcessStatusCollector::Start() {
  reader_.Probe();
  return true;
}

// With no failure this scan the logger is reset; otherwise one line names the first failing pid's
// file, three failures end in "(and 2 more processes this scan)", and the count restarts at 0.
void ProcessStatusCollector::report(ScanFailures& f, Time t, std::string_view leaf) {
  if (f.count == 0) {
    f.log->Reset();
    return;
  }
  std::string text = f.status.Text(reader_.PathOf(f.pid, leaf));
  if (&f == &ioFailures_) text = "for pid " + std::to_string(f.pid) + ": " + text;
  if (f.count > 1) text += " (and " + std::to_string(f.count - 1) + " more processes this scan)";
  f.log->Error(t, hb::Error(std::move(text)));
  f.count = 0;
}

void ProcessStatusCollector::scan(Sample& s, Time tick) {
  const Ts ts = s.Timestamp;
  states_.fill(0);
  // IO availability is checked once per scan, not once per process.
  const bool withIO = reader_.IOAvailable();
  process::IOStats io;
  for (const uint32_t pid : pids_) {
    // stat_ is reused for every process, so its values are handed to AddVal before the next read
    // overwrites them.
    const process::ReadStatus st = reader_.ReadStat(pid, stat_);
    if (st.Failed()) {
      // A process that ended since the listing is no failure.
      if (!st.Vanished()) statFailures_.Note(pid, st);
      continue;
    }
    // A failed io read does not drop the process: it is added with a null IO pointer.
    const process::IOStats* ioSeen = nullptr;
    if (withIO) {
      const process::ReadStatus ios = reader_.ReadIO(pid, io);
      if (!ios.Failed()) {
        ioSeen = &io;
      } else if (!ios.Vanished()) {
        ioFailures_.Note(pid, ios);
      }
    }
    ps_.AddVal(stat_.Comm(), pid, static_cast<uint32_t>(stat_.Ppid()), stat_.Starttime(), stat_.Utime(),
               stat_.Stime(), stat_.Vsize(), stat_.Rss(), ioSeen, ts);
    const std::string_view state = stat_.State();
    // States are counted by the first byte of the state field, and an empty field counts as '?'.
    ++states_[static_cast<unsigned char>(state.empty() ? '?' : state[0])];
  }
  // Both kinds are reported after every scan, which resets a logger when its kind had no failures.
  report(statFailures_, tick, "stat");
  report(ioFailures_, tick, "io");
}

// Tracks the top ten programs by user CPU, by system CPU, by virtual memory and by resident
// memory, plus, when enabled, by voluntary and nonvoluntary context switches added together.
void ProcessStatusCollector::rank(Ts ts) {
  struct Ranking {
    process::ProgramLess less;
    double (*value)(process::ProgramData&, Ts, process::ProcReader&);
  };
  std::vector<Ranking> rankings{
      {process::CompUticks, [](process::ProgramData& p, Ts, process::ProcReader&) { return p.UserTicks(); }},
      {process::CompSticks, [](process::ProgramData& p, Ts, process::ProcReader&) { return p.SystemTicks(); }},
      {process::CompVirtualMem, [](process::ProgramData& p, Ts, process::ProcReader&) { return p.VirtualMem(); }},
      {process::CompResidentMem,
       [](process::ProgramData& p, Ts, process::ProcReader&) { return p.ResidentMem(); }},
  };
  if (opts_.enableCtxtRanking) {
    rankings.push_back({process::CompContextSwitches(ts, reader_),
                        [](process::ProgramData& p, Ts t, process::ProcReader& r) {
                          const auto [v, nv] = p.ContextSwitches(t, r);
                          return v + nv;
                        }});
  }
  for (const Ranking& r : rankings) {
    for (process::ProgramData* p : ps_.GetTop(kTopN, r.less)) {
      // The rest of the list ranks no higher: an idle program is no reason
      // to track anything.
      if (r.value(*p, ts, reader_) == 0) break;
      tracker_.AddTrackedProgram(*p);
    }
  }
}

std::optional<Sample> ProcessStatusCollector::CollectOnce(Time tick) {
  // A nonzero errno from listing the pids is logged as "open <root>" and yields no sample; the
  // next good listing resets that logger.
  if (int err = reader_.ListPids(pids_)) {
    readdirLog_->Error(tick, hb::Error::FromErrno("open " + reader_.Root(), err));
    return std::nullopt;
  }
  readdirLog_->Reset();

  Sample s;
  s.Host = host_;
  s.Timestamp = TickTs(tick);
  const Ts ts = s.Timestamp;
  scan(s, tick);

  // Programs gone from the table are untracked before ranking adds new ones.
  for (const std::string& gone : ps_.Purge()) tracker_.RemoveTrackedProgram(gone);
  if (!opts_.disableSystemMetrics) rank(ts);
  // The family is tracked whenever it is in the table, even with system metrics disabled.
  for (const std::string& name : family_) {
    if (process::ProgramData* p = ps_.GetProgram(name)) tracker_.AddTrackedProgram(*p);
  }

  const uint32_t totalFds = reader_.TotalDescriptorCount();
  double fds = totalFds;
  // Auto smooths the system total through fdAverage_, feeding it only nonzero totals; while the
  // average is below 1, the current total stands in.
  if (opts_.descriptors == process::DescriptorPolicy::Auto) {
    if (totalFds >= 1) fdAverage_->Add(totalFds);
    fds = fdAverage_->Value();
    if (fds < 1) fds = totalFds;
  }
  // Always counts every tick, Auto counts only below 20000, and the third policy never counts; an
  // average of 25000 under Auto leaves each program's fdCount at 0.
  const bool countFds = opts_.descriptors == process::DescriptorPolicy::Always ||
                        (opts_.descriptors == process::DescriptorPolicy::Auto && fds < kMaxAutoDescriptors);

  double voluntarySum = 0, nonvoluntarySum = 0;
  for (const auto& [name, program] : tracker_.GetTrackedPrograms()) {
    process::ProgramData& p = *program;
    ProcessMetrics m;
    m.count = static_cast<double>(p.Pids.size());
    m.user = p.UserTicks();
    m.system = p.SystemTicks();
    m.virtualMem = p.VirtualMem();
    m.residentMem = p.ResidentMem();
    m.charsRead = p.CharsRead();
    m.charsWritten = p.CharsWritten();
    m.readSyscalls = p.ReadSyscalls();
    m.writeSyscalls = p.WriteSyscalls();
    m.bytesRead = p.BytesRead();
    m.bytesWritten = p.BytesWritten();
    m.cancelledWriteBytes = p.CancelledWriteBytes();
    m.fdCount = countFds ? p.FileDescriptorCount(reader_) : 0;
    std::tie(m.voluntary, m.nonvoluntary) = p.ContextSwitches(ts, reader_);
    // The totals' context switches are sums over the tracked programs only.
    voluntarySum += m.voluntary;
    nonvoluntarySum += m.nonvoluntary;
    name_.assign("os.ps.");
    name_ += ScrubMetricNameComponent(name);
    addProcessMetrics(s, name_, m);
  }

  const auto [total, totalPids] = ps_.GetCatchall();
  ProcessMetrics t;
  t.count = totalPids;
  t.user = total.userTime;
  t.system = total.systemTime;
  t.virtualMem = total.virtualMem;
  t.residentMem = total.residentMem;
  t.charsRead = total.charsRead;
  t.charsWritten = total.charsWritten;
  t.readSyscalls = total.readSyscalls;
  t.writeSyscalls = total.writeSyscalls;
  t.bytesRead = total.bytesRead;
  t.bytesWritten = total.bytesWritten;
  t.cancelledWriteBytes = total.cancelledBytesWritten;
  // The totals report the raw system descriptor count, whatever the policy.
  t.fdCount = totalFds;
  t.voluntary = voluntarySum;
  t.nonvoluntary = nonvoluntarySum;
  addProcessMetrics(s, "os.totals.ps", t);

  // Each state byte seen gets a gauge named by that raw byte, so 5 processes in state 'R' give
  // "os.ps.states.R.cnt" = 5.
  for (std::size_t letter = 0; letter < states_.size(); ++letter) {
    if (states_[letter] == 0) continue;
    name_.assign("os.ps.states.");
    name_ += static_cast<char>(letter);
    name_ += ".cnt";
    Put(s, name_, states_[letter], kGaugeType);
  }
  Put(s, "agents.hb_os_metrics.processes.tracked.count", tracker_.GetNumTracked(), kGaugeType);

  // Instances are found by their cut names but reported under their full names.
  for (const auto& [cut, full] : instances_) {
    if (const process::ProgramData* p = ps_.GetProgram(cut)) addPerInstanceAgentMetrics(s, full, *p);
  }
  return s;
}

// Writes one set of gauges per pid of the program, named by the host ID on its command line;
// count, fdCount and the context switches stay 0 here.
void ProcessStatusCollector::addPerInstanceAgentMetrics(Sample& s, const std::string& fullName,
                                                        const process::ProgramData& program) {
  for (const auto& [pid, p] : program.Pids) {
    std::string_view cmdline;
    if (process::ReadStatus st = reader_.ReadCmdline(pid, cmdline); st.Failed()) {
      // One that ended since the scan is no failure.
      if (!st.Vanished()) {
        log::Debugf("error getting cmdLine for %s(pid=%d): %s", fullName, pid,
                    st.Text(reader_.PathOf(pid, "cmdline")));
      }
      continue;
    }
    const std::optional<uint64_t> hostId = HostIdOfCommandLine(cmdline, host_);
    if (!hostId) {
      // A host ID that does not parse skips that pid with a debug line.
      log::Debugf("error parsing --host-id argument for input %q: %s", cmdline, "expected integer");
      continue;
    }
    ProcessMetrics m;
    m.user = p.userTime;
    m.system = p.systemTime;
    m.virtualMem = p.virtualMem;
    m.residentMem = p.residentMem;
    m.charsRead = p.charsRead;
    m.charsWritten = p.charsWritten;
    m.readSyscalls = p.readSyscalls;
    m.writeSyscalls = p.writeSyscalls;
    m.bytesRead = p.bytesRead;
    m.bytesWritten = p.bytesWritten;
    m.cancelledWriteBytes = p.cancelledBytesWritten;
    name_.assign("agents.");
    name_ += ScrubMetricNameComponent(fullName);
    name_ += ".host_ids.";
    name_ += std::to_string(*hostId);
    addProcessMetrics(s, name_, m);
  }
}

}  // namespace hb::collectors
