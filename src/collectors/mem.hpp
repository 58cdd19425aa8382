// Memory use and paging from /proc/meminfo and /proc/vmstat, one sample per
// tick, with used-memory and swap figures derived from them.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "collectors/collector.hpp"
#include "collectors/file_reader.hpp"
#include "common/error.hpp"

namespace hb::collectors {

// A kept key of /proc/meminfo (with its ":") or /proc/vmstat, its metric
// suffix after "os.mem." and its type.
struct MemKey {
  std::string_view key;
  const char* name;
  uint8_t teltype;
};

inline constexpr std::array<MemKey, 42> kMemKeys{{
    {"MemTotal:", "bytes_total", kGaugeType},
    {"MemFree:", "bytes_free", kGaugeType},
    {"Buffers:", "bytes_buffers", kGaugeType},
    {"Cached:", "bytes_cached", kGaugeType},
    {"SwapCached:", "bytes_swap_cached", kGaugeType},
    {"Active:", "bytes_active", kGaugeType},
    {"Inactive:", "bytes_inactive", kGaugeType},
    {"Active(anon):", "bytes_active_anon", kGaugeType},
    {"Inactive(anon):", "bytes_inactive_anon", kGaugeType},
    {"Active(file):", "bytes_active_file", kGaugeType},
    {"Inactive(file):", "bytes_inactive_file", kGaugeType},
    {"Unevictable:", "bytes_unevictable", kGaugeType},
    {"Mlocked:", "bytes_mlocked", kGaugeType},
    {"SwapTotal:", "bytes_swap_total", kGaugeType},
    {"SwapFree:", "bytes_swap_free", kGaugeType},
    {"Dirty:", "bytes_dirty", kGaugeType},
    {"Writeback:", "bytes_writeback", kGaugeType},
    {"AnonPages:", "bytes_anonpages", kGaugeType},
    {"Mapped:", "bytes_mapped", kGaugeType},
    {"Shmem:", "bytes_shmem", kGaugeType},
    {"Slab:", "bytes_slab", kGaugeType},
    {"SReclaimable:", "bytes_sreclaimable", kGaugeType},
    {"SUnreclaim:", "bytes_sunreclaim", kGaugeType},
    {"KernelStack:", "bytes_kernelstack", kGaugeType},
    {"PageTables:", "bytes_pagetables", kGaugeType},
    {"NFS_Unstable:", "bytes_nfs_unstable", kGaugeType},
    {"Bounce:", "bytes_bounce", kGaugeType},
    {"WritebackTmp:", "bytes_writebacktmp", kGaugeType},
    {"CommitLimit:", "bytes_commitlimit", kGaugeType},
    {"Committed_AS:", "bytes_commited_as", kGaugeType},  // one "t": the name the service knows
    {"VmallocUsed:", "bytes_vmallocused", kGaugeType},
    {"allocstall", "alloc_stall_calls", kCumulativeType},
    {"compact_stall", "compact_stalls", kCumulativeType},
    {"compact_pages_moved", "compact_pages_moved", kCumulativeType},
    {"pswpin", "pages_swapped_in", kCumulativeType},
    {"pswpout", "pages_swapped_out", kCumulativeType},
    {"pgpgin", "pages_in", kCumulativeType},
    {"pgpgout", "pages_out", kCumulativeType},
    {"pgfault", "page_faults", kCumulativeType},
    {"pgmajfault", "major_page_faults", kCumulativeType},
    {"nr_free_pages", "pages_free", kGaugeType},
    {"kswapd_steal", "kswapd_steal", kCumulativeType},
}};

// The kept values of both files, by kMemKeys position; kilobytes are already
// bytes. A key the files lack stays empty.
struct MemStatus {
  std::array<std::optional<double>, kMemKeys.size()> values;
};

// Parses /proc/meminfo and then /proc/vmstat as one stream.
std::pair<MemStatus, hb::Error> parseMemStatus(std::string_view meminfo, std::string_view vmstat);

// The sample: every kept value and the derived used-memory and swap figures.
Sample memStatusSample(const MemStatus& st, uint64_t host, Ts ts);

// One tick of GetMemStatus. Gives up when the files could not be opened on
// its first tick; once they have been, a failure only fails that tick.
class MemStatusCollector final : public Collector {
 public:
  explicit MemStatusCollector(const CollectorContext& ctx);
  std::optional<Sample> CollectOnce(Time tick) override;
  TickOutcome Tick(Time tick) override;

 private:
  std::string meminfoPath_;
  std::string vmstatPath_;
  FileReader meminfo_;
  FileReader vmstat_;
  std::unique_ptr<ExpLogger> meminfoOpenLog_;
  std::unique_ptr<ExpLogger> vmstatOpenLog_;
  std::unique_ptr<ExpLogger> parseLog_;
  uint64_t host_;
  bool opened_ = false;
};

}  // namespace hb::collectors
