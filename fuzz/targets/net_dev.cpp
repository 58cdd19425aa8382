// /proc/net/dev.
#include "collectors/net.hpp"
#include "fuzz_target.hpp"

// The parse result is dropped; the target checks only that parsing survives.
HB_FUZZ_TARGET(net_dev) {
  hb::collectors::parseProcNetDev(hb::fuzz::Text(data, size));
  return 0;
}
