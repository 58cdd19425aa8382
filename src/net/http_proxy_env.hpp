// HTTP(S) proxies from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either case),
// read the way common HTTP clients read them.
#pragma once

#include "net/http.hpp"

namespace hb::net::http {

// Reads the variables once; the function maps a request URL to its proxy URL.
// Loopback destinations ("localhost", 127.0.0.0/8, ::1) never use a proxy.
// NO_PROXY: "*" for everything, or a comma-separated list of IPs, networks
// ("10.0.0.0/8"), and names ("example.com" for it and its subdomains,
// ".example.com" or "*.example.com" for subdomains only), each optionally
// with ":port". Proxy URLs may name http, https, socks5 or socks5h proxies;
// a value without one of these schemes is taken as an http:// one. A value
// that is no URL at all is an error.
std::pair<ProxyFunc, Error> ProxyFromEnvironment(const Getenv& getenv);

}  // namespace hb::net::http
