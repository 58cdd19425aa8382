// /proc/net/snmp and /proc/net/netstat (the same header-and-values layout),
// each read with its own keys, and again through the header cache as the
// collector reads them tick after tick.
#include "collectors/net.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(net_snmp) {
  const std::string_view text = hb::fuzz::Text(data, size);
  hb::collectors::parseProcNetCounters(text, hb::collectors::snmpKeys());
  hb::collectors::NetHeaderCache cache;
  hb::collectors::parseProcNetCounters(text, hb::collectors::netstatKeys(), &cache);
  hb::collectors::parseProcNetCounters(text, hb::collectors::netstatKeys(), &cache);
  return 0;
}
