/*
 * Lists every collector the agent can run in one static table. Each row gives a group name, the
 * function name the collector is known by, its output kind, the proc or sys paths it reads, and a
 * factory that builds it from the shared context. FindCollector looks a row up by function name.
 */
#include "collectors/table.hpp"

#include "collectors/cpu.hpp"
#include "collectors/disk.hpp"
#include "collectors/mem.hpp"
#include "collectors/mounts.hpp"
#include "collectors/net.hpp"
#include "collectors/process.hpp"
#include "collectors/sockets.hpp"

namespace hb::collectors {

namespace {

// Gives each row a plain function pointer that builds the collector type from the context alone.
template <class C>
std::unique_ptr<Collector> make(const CollectorContext& ctx) {
  return std::make_unique<C>(ctx);
}

}  // namespace

std::span<const CollectorRow> CollectorTable() {
  // The table is built once, on the first call, and lives for the rest of the program. The spans
  // and row pointers handed out therefore stay valid. Rows are kept in this order, and only the ps
  // row sets the last field explicitly.
  static const std::vector<CollectorRow> rows{
      {"ps",
       "GetProcessStatus",
       Output::SamplesOut,
       {{Root::Proc, "[0-9]*/stat"},
        {Root::Proc, "[0-9]*/io"},
        {Root::Proc, "[0-9]*/status"},
        {Root::Proc, "[0-9]*/cmdline"},
        {Root::Proc, "[0-9]*/fdinfo"},
        {Root::Proc, "[0-9]*/fdinfo/*"},
        {Root::Proc, "self/io"},
        {Root::Proc, "self/fdinfo"},
        {Root::Proc, "self/fdinfo/*"},
        {Root::Proc, "sys/fs/file-nr"}},
       make<ProcessStatusCollector>,
       false},
      {"stats", "GetSocketStatus", Output::SamplesOut, {{Root::Proc, "net/tcp"}, {Root::Proc, "net/tcp6"}},
       make<SocketStatusCollector>},
      {"stats",
       "GetNetStatus",
       Output::SamplesOut,
       {{Root::Proc, "net/dev"}, {Root::Proc, "net/snmp"}, {Root::Proc, "net/netstat"}},
       make<NetStatusCollector>},
      {"stats", "GetCpusFreq", Output::SamplesOut, {{Root::Proc, "cpuinfo"}}, make<CpuFreqCollector>},
      {"stats", "GetLoadavg", Output::SamplesOut, {{Root::Proc, "loadavg"}}, make<LoadavgCollector>},
      {"stats",
       "GetDisksStatus",
       Output::Samples,
       {{Root::Proc, "diskstats"}, {Root::Sys, "block/*/slaves"}, {Root::Sys, "block/*/slaves/*"}},
       make<DisksStatusCollector>},
      {"stats", "GetDisksUsage", Output::Samples, {{Root::Proc, "mounts"}}, make<DisksUsageCollector>},
      {"stats", "GetMemStatus", Output::Samples, {{Root::Proc, "meminfo"}, {Root::Proc, "vmstat"}},
       make<MemStatusCollector>},
      {"stats", "GetCpusStatus", Output::SamplesOut, {{Root::Proc, "stat"}}, make<CpuStatusCollector>},
  };
  return rows;
}

// A linear scan that returns the first row whose function name matches, or nullptr when no row has
// that name.
const CollectorRow* FindCollector(std::string_view function) {
  for (const auto& row : CollectorTable()) {
    if (row.function == function) return &row;
  }
  return nullptr;
}

}  // namespace hb::collectors
