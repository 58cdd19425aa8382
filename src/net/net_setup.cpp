// Start-up of outgoing HTTP(S): the direct dialer with time-outs, the proxy
// choice and the trusted roots of the default transport.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>

#include "log/format.hpp"
#include "log/log.hpp"
#include "net/http.hpp"
#include "net/http_proxy_env.hpp"
#include "net/per_host.hpp"
#include "net/text.hpp"

namespace hb::net {

namespace {

// Sets both the idle time before the first probe and the gap between probes to period, rounded up
// to whole seconds: 22500 ms gives 23 s.
void enableKeepAlive(asio::ip::tcp::socket& sock, std::chrono::milliseconds period) {
  boost::system::error_code ignored;
  // A failure here is ignored, as are the setsockopt results below; the dial still succeeds.
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  // The kernel counts in whole seconds: round up.
  const int secs = static_cast<int>((period.count() + 999) / 1000);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One DirectDialer, built on first use and shared by every Dial call.
DirectDialer& plainDialer() {
  static DirectDialer d;
  return d;
}

}  // namespace

// Races the dial against a dialTimeout timer, and the branch that loses is cancelled. rwTimeout
// and withContext are only written to the debug log.
asio::awaitable<DialResult> Dial(bool withContext, std::string network, std::string address,
                                 std::chrono::milliseconds dialTimeout, std::chrono::milliseconds rwTimeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, dialTimeout);
  std::variant<DialResult, std::monostate> outcome =
      co_await (plainDialer().Dial(network, address) || timer.async_wait(asio::use_awaitable));
  // On timeout the result pairs a fresh, unopened socket on the same executor with an i/o timeout
  // error.
  DialResult result = std::holds_alternative<DialResult>(outcome)
                          ? std::move(std::get<0>(outcome))
                          : DialResult{asio::ip::tcp::socket(ex), Error("dial " + network + " " + address + ": i/o timeout")};
  if (result.err) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", withContext, network, address,
                log::FormatDuration(dialTimeout), log::FormatDuration(rwTimeout), result.err.Text());
    co_return result;
  }
  // Probes start at three quarters of the dial timeout: a dialTimeout of 30000 ms gives 22500 ms,
  // which becomes 23 s.
  enableKeepAlive(result.conn, dialTimeout * 3 / 4);
  co_return result;
}

// Every connection is opened on behalf of a request that carries its own
// cancellation, so the dial is always one with a context.
asio::awaitable<DialResult> TimeoutCapableDialer::Dial(std::string network, std::string address) {
  // A zero read/write time-out is passed, and Dial only logs it.
  DialResult r = co_await net::Dial(true, std::move(network), std::move(address), kDialTimeout,
                                    std::chrono::milliseconds(0));
  co_return r;
}

Error NetSetup(const std::string& proxyUri, bool overrideOsCerts, bool skipCerts) {
  return NetSetup(proxyUri, overrideOsCerts, skipCerts, [](std::string_view name) {
    // An unset variable reads as empty, the same as one set to an empty value.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
}

Error NetSetup(const std::string& proxyUri, bool overrideOsCerts, bool skipCerts, const Getenv& getenv) {
  http::Transport::Options o;
  o.skipVerify = skipCerts;
  // Runs before any Direct() call below.
  SetDirect(std::make_shared<TimeoutCapableDialer>());

  // A dialer from the environment wins. Only when it is Direct() are the HTTP(S) proxy variables
  // read, and a bad value there fails the whole setup.
  if (proxyUri == "auto") {
    DialerPtr d = FromEnvironment(getenv);
    if (d == Direct()) {
      auto [proxy, err] = http::ProxyFromEnvironment(getenv);
      if (err) return err;
      o.proxy = std::move(proxy);
    } else {
      o.dialer = d;
    }
  } else if (!proxyUri.empty()) {
    auto u = boost::urls::parse_uri_reference(proxyUri);
    // The text is not repeated: it may carry a password.
    if (!u) return Error("parse proxy URI: " + u.error().message());
    const std::string scheme = AsciiLower(u->scheme());
    // An explicit http or https proxy serves every URL except those whose host text starts with
    // "169.254.".
    if (scheme == "http" || scheme == "https") {
      const std::string proxyUrl = proxyUri;
      o.proxy = [proxyUrl](const std::string& url) -> std::optional<std::string> {
        // Instance-metadata services answer on the link-local range: never
        // through the proxy.
        auto target = boost::urls::parse_uri(url);
        if (target && target->encoded_host_and_port().starts_with("169.254.")) return std::nullopt;
        return proxyUrl;
      };
    } else if (scheme == "socks5" || scheme == "socks") {
      std::optional<boost::urls::url_view> view(*u);
      auto [d, err] = FromURL(view, Direct());
      if (err) return err;
      o.dialer = d;
    } else {
      // Any other scheme, including none, is an error.
      return Error("unknown scheme " + scheme);
    }
  }

  auto transport = std::make_shared<http::Transport>(std::move(o));
  http::SetDefaultTransport(transport);
  // Set after the transport is installed. SetUseEmbeddedRoots parses the roots first and throws if
  // the embedded PEM yields no certificate.
  if (overrideOsCerts) transport->SetUseEmbeddedRoots(true);
  return {};
}

}  // namespace hb::net
