// /proc/cpuinfo as the frequency collector reads it.
#include "collectors/cpu.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(cpuinfo) {
  hb::collectors::parseCpuInfo(hb::fuzz::Text(data, size));
  return 0;
}
