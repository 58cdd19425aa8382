#include "process/ps_data.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace hb::process {

double ProgramData::UserTicks() const { return sum(&ProcessData::userTime); }
double ProgramData::SystemTicks() const { return sum(&ProcessData::systemTime); }
double ProgramData::VirtualMem() const { return sum(&ProcessData::virtualMem); }
double ProgramData::ResidentMem() const { return sum(&ProcessData::residentMem); }
double ProgramData::CharsRead() const { return sum(&ProcessData::charsRead); }
double ProgramData::CharsWritten() const { return sum(&ProcessData::charsWritten); }
double ProgramData::ReadSyscalls() const { return sum(&ProcessData::readSyscalls); }
double ProgramData::WriteSyscalls() const { return sum(&ProcessData::writeSyscalls); }
double ProgramData::BytesRead() const { return sum(&ProcessData::bytesRead); }
double ProgramData::BytesWritten() const { return sum(&ProcessData::bytesWritten); }
double ProgramData::CancelledWriteBytes() const { return sum(&ProcessData::cancelledBytesWritten); }

uint32_t ProgramData::FileDescriptorCount(ProcReader& reader) const {
  uint32_t n = 0;
  for (const auto& [pid, p] : Pids) n += reader.DescriptorCount(pid);
  return n;
}

std::pair<double, double> ProgramData::ContextSwitches(Ts ts, ProcReader& reader) {
  double voluntary = 0, nonvoluntary = 0;
  for (auto& [pid, p] : Pids) {
    if (p.voluntaryCtxtDer.CurrentTs() < ts) {
      const process::ContextSwitches cs = reader.ReadContextSwitches(pid);
      p.voluntaryCtxt = p.voluntaryCtxtDer.Add(static_cast<double>(cs.voluntary), ts);
      p.nonvoluntaryCtxt = p.nonvoluntaryCtxtDer.Add(static_cast<double>(cs.nonvoluntary), ts);
    }
    voluntary += p.voluntaryCtxt;
    nonvoluntary += p.nonvoluntaryCtxt;
  }
  return {voluntary, nonvoluntary};
}

bool CompUticks(ProgramData& a, ProgramData& b) { return a.UserTicks() <= b.UserTicks(); }
bool CompSticks(ProgramData& a, ProgramData& b) { return a.SystemTicks() <= b.SystemTicks(); }
bool CompVirtualMem(ProgramData& a, ProgramData& b) { return a.VirtualMem() <= b.VirtualMem(); }
bool CompResidentMem(ProgramData& a, ProgramData& b) { return a.ResidentMem() <= b.ResidentMem(); }

ProgramLess CompContextSwitches(Ts ts, ProcReader& reader) {
  return [ts, &reader](ProgramData& a, ProgramData& b) {
    const auto [av, an] = a.ContextSwitches(ts, reader);
    const auto [bv, bn] = b.ContextSwitches(ts, reader);
    return av + an <= bv + bn;
  };
}

void PsData::AddVal(std::string_view name, uint32_t pid, uint32_t ppid, uint64_t startTime, uint64_t utime,
                    uint64_t stime, uint64_t vsize, uint64_t rss, const IOStats* io, Ts ts) {
  auto prog = programs_.find(name);
  if (prog == programs_.end()) {
    log::Debugf("New program: %q", name);
    prog = programs_.emplace(std::string(name), ProgramData{}).first;
    prog->second.Name = prog->first;
  }
  auto [it, isNew] = prog->second.Pids.try_emplace(pid);
  ProcessData& p = it->second;
  if (!isNew && p.startTime != startTime) {
    // The pid now names another process: nothing of the old one's counters
    // may be compared with the new one's.
    log::Debugf("Process replaced: %q %d [%d]", name, pid, ppid);
    p = ProcessData{};
  } else if (isNew) {
    log::Debugf("New process: %q %d [%d]", name, pid, ppid);
    ++totalPIDs_;
  }
  p.startTime = startTime;
  p.userTime = p.userTimeDer.Add(static_cast<double>(utime), ts);
  p.systemTime = p.systemTimeDer.Add(static_cast<double>(stime), ts);
  p.virtualMem = static_cast<double>(vsize);
  p.residentMem = static_cast<double>(rss);
  p.watermark = noPurgeWatermark_;

  total_.userTime += p.userTime;
  total_.systemTime += p.systemTime;
  total_.virtualMem += p.virtualMem;
  total_.residentMem += p.residentMem;

  if (io != nullptr) {
    p.charsRead = p.charsReadDer.Add(static_cast<double>(io->Rchar), ts);
    p.charsWritten = p.charsWrittenDer.Add(static_cast<double>(io->Wchar), ts);
    p.readSyscalls = p.readSyscallsDer.Add(static_cast<double>(io->Syscr), ts);
    p.writeSyscalls = p.writeSyscallsDer.Add(static_cast<double>(io->Syscw), ts);
    p.bytesRead = p.bytesReadDer.Add(static_cast<double>(io->ReadBytes), ts);
    p.bytesWritten = p.bytesWrittenDer.Add(static_cast<double>(io->WriteBytes), ts);
    p.cancelledBytesWritten = p.cancelledWriteBytesDer.Add(static_cast<double>(io->CancelledWriteBytes), ts);
    total_.charsRead += p.charsRead;
    total_.charsWritten += p.charsWritten;
    total_.readSyscalls += p.readSyscalls;
    total_.writeSyscalls += p.writeSyscalls;
    total_.bytesRead += p.bytesRead;
    total_.bytesWritten += p.bytesWritten;
    total_.cancelledBytesWritten += p.cancelledBytesWritten;
  }
}

std::vector<std::string> PsData::Purge() {
  std::vector<std::string> ended;
  for (auto prog = programs_.begin(); prog != programs_.end();) {
    auto& pids = prog->second.Pids;
    for (auto it = pids.begin(); it != pids.end();) {
      if (it->second.watermark != noPurgeWatermark_) {
        log::Debugf("Process exited: %s, %d\n", prog->first, it->first);
        it = pids.erase(it);
        --totalPIDs_;
      } else {
        ++it;
      }
    }
    if (pids.empty()) {
      log::Debugf("Program is no longer running: %s\n", prog->first);
      ended.push_back(prog->first);
      prog = programs_.erase(prog);
    } else {
      ++prog;
    }
  }
  ++noPurgeWatermark_;
  return ended;
}

ProgramData* PsData::GetProgram(std::string_view name) {
  auto it = programs_.find(name);
  return it == programs_.end() ? nullptr : &it->second;
}

std::pair<ProcessData, int> PsData::GetCatchall() {
  std::pair<ProcessData, int> result{std::move(total_), totalPIDs_};
  total_ = ProcessData{};
  return result;
}

std::vector<ProgramData*> PsData::GetTop(std::size_t n, const ProgramLess& less) {
  std::vector<ProgramData*> top;
  top.reserve(n + 1);
  if (n == 0) return top;
  for (auto& entry : programs_) {
    ProgramData& prog = entry.second;  // a plain reference: clang 14 cannot capture a binding
    // The list is in decreasing order, so "list[i] <= prog" holds from some
    // position on: find the first such position.
    auto at = std::partition_point(top.begin(), top.end(), [&](ProgramData* listed) { return !less(*listed, prog); });
    if (static_cast<std::size_t>(at - top.begin()) >= n) continue;
    top.insert(at, &prog);
    if (top.size() > n) top.pop_back();
  }
  return top;
}

void ProcessStatusTracker::AddTrackedProgram(ProgramData& p) {
  if (auto it = tracked_.find(p.Name); it != tracked_.end()) {
    if (it->second->UsageListNode) {
      processByUsage_.splice(processByUsage_.end(), processByUsage_, *it->second->UsageListNode);
    }
    it->second = &p;
    p.UsageListNode = std::prev(processByUsage_.end());
    return;
  }
  if (static_cast<int>(tracked_.size()) >= maxProcesses_ && !processByUsage_.empty()) {
    auto oldest = tracked_.find(processByUsage_.front());
    if (oldest != tracked_.end()) {
      oldest->second->UsageListNode.reset();
      tracked_.erase(oldest);
    }
    processByUsage_.pop_front();
  }
  if (maxProcesses_ <= 0) return;
  processByUsage_.push_back(p.Name);
  p.UsageListNode = std::prev(processByUsage_.end());
  tracked_.emplace(p.Name, &p);
}

void ProcessStatusTracker::RemoveTrackedProgram(std::string_view name) {
  auto it = tracked_.find(name);
  if (it == tracked_.end()) return;
  // The program may already have left the table: only the list's own
  // element is touched, never the program.
  for (auto node = processByUsage_.begin(); node != processByUsage_.end(); ++node) {
    if (*node == name) {
      processByUsage_.erase(node);
      break;
    }
  }
  tracked_.erase(it);
}

}  // namespace hb::process
