// Sends some destinations past a proxy according to NO_PROXY-style rules.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/dialer.hpp"

namespace hb::net {

// An IP network: an address and a prefix length. IPv4 networks also match
// IPv4 addresses written in IPv6-mapped form.
struct IPNetwork {
  asio::ip::address ip;  // with the host bits cleared
  int prefix = 0;

  // "10.0.0.0/8", "fd00::/8"; nullopt when the text is not a network.
  static std::optional<IPNetwork> Parse(std::string_view text);
  bool Contains(const asio::ip::address& a) const;
};

// An IPv4 or IPv6 address in plain notation (no zone, no brackets).
std::optional<asio::ip::address> ParseIP(std::string_view text);

// Dials with `def` unless the destination host matches a rule, then with
// `bypass`. Rules are checked in this order: networks, IPs (for IP
// destinations only), then zones and exact hosts (for names only).
class PerHost : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass);

  asio::awaitable<DialResult> Dial(std::string network, std::string address) override;

  // The dialer chosen for a destination host (without port).
  const DialerPtr& DialerForRequest(std::string_view host) const;

  // A comma-separated list of "10.0.0.0/8", "1.2.3.4", "*.zone", "host".
  void AddFromString(std::string_view s);
  void AddIP(const asio::ip::address& ip);
  void AddNetwork(const IPNetwork& net);
  // "example.com" matches "example.com" and every name below it.
  void AddZone(std::string zone);
  void AddHost(std::string host);

  const DialerPtr& Default() const { return def_; }
  const DialerPtr& Bypass() const { return bypass_; }

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<IPNetwork> bypassNetworks_;
  std::vector<asio::ip::address> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

std::shared_ptr<PerHost> NewPerHost(DialerPtr def, DialerPtr bypass);

}  // namespace hb::net
