// /proc/stat as the CPU collector reads it.
#include "collectors/cpu.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(proc_stat) {
  hb::collectors::parseProcStat(hb::fuzz::Text(data, size));
  return 0;
}
