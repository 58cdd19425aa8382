// A netlink socket dump: the input is cut into datagrams by its first byte
// (the length of the first datagram, modulo the rest), as recv hands them.
#include "collectors/sock_diag.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(sock_diag) {
  if (size == 0) return 0;
  const std::span<const std::byte> all = hb::fuzz::Bytes(data + 1, size - 1);
  const std::size_t first = all.empty() ? 0 : (static_cast<std::size_t>(data[0]) * 16) % (all.size() + 1);
  // One set of counters for all runs: a fresh 256 KiB port array per input
  // would cost more than the parse.
  static hb::collectors::SockCounters counters;
  counters.Clear();
  hb::collectors::SockDiagParser parser(counters, 0x50434b54);
  if (!parser.Feed(all.first(first))) parser.Feed(all.subspan(first));
  return 0;
}
