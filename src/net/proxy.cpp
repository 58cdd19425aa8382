#include "net/proxy.hpp"

#include <boost/url/parse.hpp>

#include <cstdlib>

#include "net/per_host.hpp"
#include "net/socks5.hpp"
#include "net/text.hpp"

namespace hb::net {

namespace {

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

std::pair<DialerPtr, Error> FromURL(const std::optional<boost::urls::url_view>& u, DialerPtr forward) {
  if (!u || u->encoded_host().empty() || u->scheme().empty()) {
    return {nullptr, Error("proxy: invalid URL")};
  }
  std::optional<Auth> auth;
  if (u->has_userinfo()) {
    auth = Auth{u->user(), u->has_password() ? u->password() : std::string()};
  }
  // The host as written, IPv6 literals keeping their brackets.
  std::string host = u->encoded_host().decode();
  if (u->has_port()) host += ":" + std::string(u->port());
  if (!u->has_port()) {
    host += ":1080";
    std::string h, p;
    if (SplitHostPort(host, h, p)) return {nullptr, Error("proxy: invalid Host " + host)};
  } else if (!validPort(u->port())) {
    return {nullptr, Error("proxy: invalid port in " + host)};
  }
  const std::string scheme = AsciiLower(u->scheme());
  if (scheme == "socks5" || scheme == "socks") {
    return {NewSOCKS5("tcp", host, auth, std::move(forward)), {}};
  }
  return {nullptr, Error("proxy: unknown scheme: " + scheme)};
}

DialerPtr FromEnvironment() {
  return FromEnvironment([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}

DialerPtr FromEnvironment(const Getenv& getenv) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = getenv(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto parsed = boost::urls::parse_uri_reference(value);
    if (!parsed) continue;
    // Unusable values (an "http://" proxy, a bad port) are left to others.
    auto [proxy, err] = FromURL(*parsed, Direct());
    if (err) continue;
    std::string noProxy = getenv("NO_PROXY");
    if (noProxy.empty()) noProxy = getenv("no_proxy");
    if (noProxy.empty()) return proxy;
    auto perHost = NewPerHost(proxy, Direct());
    perHost->AddFromString(noProxy);
    return perHost;
  }
  return Direct();
}

}  // namespace hb::net
