#include "net/http_proxy_env.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "net/per_host.hpp"
#include "net/text.hpp"

namespace hb::net::http {

namespace {

std::string firstSet(const Getenv& getenv, std::string_view upper, std::string_view lowerName) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lowerName) : v;
}

// The proxy URL of one variable's value: kept when it names an http, https,
// socks5 or socks5h proxy; otherwise taken as an http:// one ("proxy:3128").
// A value that is not a URL either way is an error. The value itself is not
// repeated in the error: it may carry a password, and may not parse far
// enough to mask it.
Error normaliseProxy(std::string_view variable, const std::string& value, std::string& proxy) {
  proxy.clear();
  if (value.empty()) return {};
  auto u = boost::urls::parse_uri(value);
  if (u) {
    const std::string scheme = AsciiLower(u->scheme());
    const bool known = scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
    if (known && !u->encoded_host().empty()) {
      proxy = value;
      return {};
    }
  }
  auto withScheme = boost::urls::parse_uri("http://" + value);
  if (withScheme && !withScheme->encoded_host().empty()) {
    proxy = "http://" + value;
    return {};
  }
  const std::string why = !u ? u.error().message() : !withScheme ? withScheme.error().message() : "no host";
  return Error("invalid proxy address in " + std::string(variable) + ": " + why);
}

// The first of the two names that is set, with the value's proxy URL.
Error proxyOf(const Getenv& getenv, std::string_view upper, std::string_view lowerName, std::string& proxy) {
  const std::string value = getenv(upper);
  if (!value.empty()) return normaliseProxy(upper, value, proxy);
  return normaliseProxy(lowerName, getenv(lowerName), proxy);
}

struct Rule {
  std::optional<IPNetwork> network;
  std::optional<asio::ip::address> ip;
  std::string domain;      // with a leading "."
  bool matchBare = false;  // "example.com" also matches itself
  std::string port;        // "" for any
};

struct NoProxy {
  bool all = false;
  std::vector<Rule> rules;
};

NoProxy parseNoProxy(std::string_view list) {
  NoProxy np;
  text::Pieces pieces(list, ',');
  for (std::string_view piece; pieces.Next(piece);) {
    std::string entry = AsciiLower(text::Trim(piece, " \t"));
    if (entry.empty()) continue;
    if (entry == "*") {
      np.all = true;
      continue;
    }
    Rule r;
    if (auto net = IPNetwork::Parse(entry)) {
      r.network = net;
      np.rules.push_back(r);
      continue;
    }
    std::string host = entry;
    std::string h, p;
    if (!SplitHostPort(entry, h, p)) {
      host = h;
      r.port = p;
    }
    if (auto ip = ParseIP(host)) {
      r.ip = ip;
      np.rules.push_back(r);
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    if (!host.starts_with(".")) {
      r.matchBare = true;
      host = "." + host;
    }
    r.domain = host;
    np.rules.push_back(r);
  }
  return np;
}

bool useProxy(const NoProxy& np, const std::string& host, const std::string& port) {
  if (host.empty()) return true;
  if (host == "localhost") return false;
  const auto ip = ParseIP(host);
  if (ip && ip->is_loopback()) return false;
  if (np.all) return false;
  for (const Rule& r : np.rules) {
    if (!r.port.empty() && r.port != port) continue;
    if (r.network) {
      if (ip && r.network->Contains(*ip)) return false;
    } else if (r.ip) {
      if (ip && *ip == *r.ip) return false;
    } else if (host.ends_with(r.domain) || (r.matchBare && host == std::string_view(r.domain).substr(1))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::pair<ProxyFunc, Error> ProxyFromEnvironment(const Getenv& getenv) {
  std::string httpProxy, httpsProxy;
  // Under CGI, HTTP_PROXY may come from a request header: ignore it.
  if (getenv("REQUEST_METHOD").empty()) {
    if (Error err = proxyOf(getenv, "HTTP_PROXY", "http_proxy", httpProxy)) return {nullptr, err};
  }
  if (Error err = proxyOf(getenv, "HTTPS_PROXY", "https_proxy", httpsProxy)) return {nullptr, err};
  NoProxy np = parseNoProxy(firstSet(getenv, "NO_PROXY", "no_proxy"));
  ProxyFunc f = [httpProxy, httpsProxy, np](const std::string& url) -> std::optional<std::string> {
    auto u = boost::urls::parse_uri(url);
    if (!u) return std::nullopt;
    const std::string scheme = AsciiLower(u->scheme());
    const std::string& proxy = scheme == "https" ? httpsProxy : scheme == "http" ? httpProxy : std::string();
    if (proxy.empty()) return std::nullopt;
    const std::string host = AsciiLower(u->host_type() == boost::urls::host_type::ipv6
                                       ? u->host_ipv6_address().to_string()
                                       : std::string(u->host()));
    const std::string port = u->has_port() ? std::string(u->port()) : (scheme == "https" ? "443" : "80");
    if (!useProxy(np, host, port)) return std::nullopt;
    return proxy;
  };
  return {std::move(f), Error()};
}

}  // namespace hb::net::http
