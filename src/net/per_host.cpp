#include "net/per_host.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace hb::net {

namespace {

// IPv4 addresses written in IPv6-mapped form compare as IPv4.
asio::ip::address unmap(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

template <size_t N>
void clearHostBits(std::array<unsigned char, N>& b, int prefix) {
  for (size_t i = 0; i < N; ++i) {
    const int bitsHere = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
    b[i] &= static_cast<unsigned char>(0xff00 >> bitsHere);
  }
}

}  // namespace

std::optional<asio::ip::address> ParseIP(std::string_view text) {
  // Zones ("fe80::1%eth0") and brackets do not belong in an address here.
  if (text.empty() || text.find_first_of("%[]") != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<IPNetwork> IPNetwork::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > (ip->is_v4() ? 32 : 128)) return std::nullopt;
  // "::ffff:10.0.0.0/104" is the IPv4 network 10.0.0.0/8.
  if (ip->is_v6() && ip->to_v6().is_v4_mapped() && prefix >= 96) {
    ip = unmap(*ip);
    prefix -= 96;
  }
  IPNetwork n;
  n.prefix = prefix;
  if (ip->is_v4()) {
    auto b = ip->to_v4().to_bytes();
    clearHostBits(b, prefix);
    n.ip = asio::ip::address_v4(b);
  } else {
    auto b = ip->to_v6().to_bytes();
    clearHostBits(b, prefix);
    n.ip = asio::ip::address_v6(b);
  }
  return n;
}

bool IPNetwork::Contains(const asio::ip::address& addr) const {
  const asio::ip::address a = unmap(addr);
  if (a.is_v4() != ip.is_v4()) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    clearHostBits(b, prefix);
    return asio::ip::address_v4(b) == ip.to_v4();
  }
  auto b = a.to_v6().to_bytes();
  clearHostBits(b, prefix);
  // Scope IDs do not affect membership.
  return b == ip.to_v6().to_bytes();
}

PerHost::PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

std::shared_ptr<PerHost> NewPerHost(DialerPtr def, DialerPtr bypass) {
  return std::make_shared<PerHost>(std::move(def), std::move(bypass));
}

asio::awaitable<DialResult> PerHost::Dial(std::string network, std::string address) {
  std::string host, port;
  if (Error err = SplitHostPort(address, host, port)) {
    // g++ 12 mishandles temporaries that share a full-expression with
    // co_await: fetch the executor in a statement of its own.
    auto ex = co_await asio::this_coro::executor;
    co_return DialResult{asio::ip::tcp::socket(ex), err};
  }
  // Hold the chosen dialer for the whole call.
  DialerPtr d = DialerForRequest(host);
  co_return co_await d->Dial(std::move(network), std::move(address));
}

const DialerPtr& PerHost::DialerForRequest(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    const asio::ip::address a = unmap(*ip);
    for (const auto& n : bypassNetworks_) {
      if (n.Contains(a)) return bypass_;
    }
    for (const auto& b : bypassIPs_) {
      if (unmap(b) == a) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypassZones_) {
    if (host.ends_with(zone)) return bypass_;
    if (host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypassHosts_) {
    if (host == h) return bypass_;
  }
  return def_;
}

void PerHost::AddFromString(std::string_view s) {
  text::Pieces pieces(s, ',');
  for (std::string_view piece; pieces.Next(piece);) {
    const std::string_view entry = text::TrimSpace(piece);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto n = IPNetwork::Parse(entry)) AddNetwork(*n);
      continue;
    }
    if (auto ip = ParseIP(entry)) {
      AddIP(*ip);
      continue;
    }
    if (entry.starts_with("*.")) {
      AddZone(std::string(entry.substr(1)));
      continue;
    }
    AddHost(std::string(entry));
  }
}

void PerHost::AddIP(const asio::ip::address& ip) { bypassIPs_.push_back(ip); }

void PerHost::AddNetwork(const IPNetwork& net) { bypassNetworks_.push_back(net); }

void PerHost::AddZone(std::string zone) {
  if (zone.ends_with('.')) zone.pop_back();
  if (!zone.starts_with('.')) zone.insert(zone.begin(), '.');
  bypassZones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (host.ends_with('.')) host.pop_back();
  bypassHosts_.push_back(std::move(host));
}

}  // namespace hb::net
