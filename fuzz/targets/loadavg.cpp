// /proc/loadavg.
#include "collectors/cpu.hpp"
#include "fuzz_target.hpp"

// Any result or rejection is fine; only crashes and hangs count here.
HB_FUZZ_TARGET(loadavg) {
  hb::collectors::parseLoadAvg(hb::fuzz::Text(data, size));
  return 0;
}
