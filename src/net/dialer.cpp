/*
 * Holds the process-wide direct dialer behind a mutex, parses and builds "host:port" strings, and
 * dials TCP directly as a coroutine. DirectDialer::Dial checks the network name and splits the
 * address with SplitHostPort. It then resolves the host with numeric ports only, keeps the
 * addresses of the requested family and connects to them in turn on the caller's executor. Each
 * failure comes back as a DialResult with an error prefixed "dial <network> <address>: ".
 */
#include "net/dialer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace hb::net {

namespace {

std::mutex directMu;

DialerPtr& directSlot() {
  // Built once on first use; the mutex guards later reads and replacements of the pointer.
  static DialerPtr d = std::make_shared<DirectDialer>();
  return d;
}

Error addrError(std::string_view addr, std::string_view why) {
  std::string text = "address ";
  text += addr;
  text += ": ";
  text += why;
  return Error(std::move(text));
}

}  // namespace

DialerPtr Direct() {
  std::lock_guard lock(directMu);
  // A copy of the pointer is returned, so a dialer in use stays alive after SetDirect swaps it
  // out.
  return directSlot();
}

void SetDirect(DialerPtr d) {
  std::lock_guard lock(directMu);
  directSlot() = std::move(d);
}

Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  host.clear();
  port.clear();
  const size_t i = hostport.rfind(':');
  // The colon check comes before front(), so an empty string never reaches it: "" fails here with
  // a missing port.
  if (i == std::string_view::npos) return addrError(hostport, missingPort);
  size_t j = 0, k = 0;
  std::string_view h;
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, missingPort);
    // Example: "[::1]:80" passes with host "::1"; "[::1]::80" reports too many colons; "[::1]x:80"
    // reports a missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, tooManyColons);
      return addrError(hostport, missingPort);
    }
    h = hostport.substr(1, end - 1);
    // j and k make the stray-bracket checks below start after the opening and the closing bracket.
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    // Unbracketed IPv6 such as "::1:80" is refused here; it has to be written "[::1]:80".
    if (h.find(':') != std::string_view::npos) return addrError(hostport, tooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  host = h;
  // The port may be empty: "host:" gives port "".
  port = hostport.substr(i + 1);
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Example: host "::1" and port "443" give "[::1]:443".
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

asio::awaitable<DialResult> DirectDialer::Dial(std::string network, std::string address) {
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  const std::string what = "dial " + network + " " + address + ": ";
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return DialResult{tcp::socket(ex), Error("dial " + network + ": unknown network " + network)};
  }
  std::string host, port;
  if (Error err = SplitHostPort(address, host, port)) {
    co_return DialResult{tcp::socket(ex), Error(what + err.Text())};
  }
  tcp::resolver resolver(ex);
  // numeric_service means the port must be digits; a service name such as "http" fails resolution.
  auto [rerr, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                         asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return DialResult{tcp::socket(ex), Error(what + rerr.message(), rerr.value())};
  // "tcp4" and "tcp6" keep only their own family.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    if ((network == "tcp4" && !ep.address().is_v4()) || (network == "tcp6" && !ep.address().is_v6())) continue;
    endpoints.push_back(ep);
  }
  if (endpoints.empty()) co_return DialResult{tcp::socket(ex), Error(what + "no suitable address found")};
  tcp::socket sock(ex);
  // async_connect tries the endpoints in resolver order and stops at the first that connects.
  auto [cerr, ep] = co_await asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cerr) {
    boost::system::error_code ignored;
    // The socket is closed so that the result keeps the DialResult rule of a closed socket on
    // error.
    sock.close(ignored);
    co_return DialResult{std::move(sock), Error(what + cerr.message(), cerr.value())};
  }
  co_return DialResult{std::move(sock), {}};
}

}  // namespace hb::net
