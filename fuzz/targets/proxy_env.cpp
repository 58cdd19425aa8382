// The proxy settings of the environment: HTTP(S)_PROXY values and NO_PROXY
// lists, then a request URL to choose a proxy for. The input holds the three
// texts separated by NUL bytes.
#include "net/http_proxy_env.hpp"
#include "net/proxy.hpp"
#include "fuzz_target.hpp"

#include <string>

HB_FUZZ_TARGET(proxy_env) {
  const auto [proxy, rest] = hb::fuzz::TwoTexts(data, size);
  const std::size_t cut = rest.find('\0');
  const std::string noProxy(rest.substr(0, cut));
  const std::string url(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));
  const std::string proxyText(proxy);
  const hb::net::Getenv env = [&](std::string_view name) -> std::string {
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY") return proxyText;
    if (name == "NO_PROXY") return noProxy;
    return "";
  };
  auto [choose, err] = hb::net::http::ProxyFromEnvironment(env);
  if (!err && choose) {
    choose(url);
    choose("https://" + url + "/v2/hosts");
  }
  return 0;
}
