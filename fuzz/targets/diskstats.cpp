// /proc/diskstats.
#include "collectors/disk.hpp"
#include "fuzz_target.hpp"

// Fed the raw bytes as text; only crashes or hangs count, never the result.
HB_FUZZ_TARGET(diskstats) {
  hb::collectors::parseDiskStats(hb::fuzz::Text(data, size));
  return 0;
}
