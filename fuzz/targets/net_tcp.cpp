// /proc/net/tcp and tcp6, the socket-state fallback without netlink.
#include "collectors/sockets.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(net_tcp) {
  hb::collectors::parseProcNetTcp(hb::fuzz::Text(data, size));
  return 0;
}
