// /proc/meminfo and /proc/vmstat, one input split at its first NUL byte.
#include "collectors/mem.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(meminfo_vmstat) {
  const auto [meminfo, vmstat] = hb::fuzz::TwoTexts(data, size);
  hb::collectors::parseMemStatus(meminfo, vmstat);
  return 0;
}
