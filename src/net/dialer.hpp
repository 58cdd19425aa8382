// Opening outgoing TCP connections: the Dialer interface shared by the direct
// path and the proxy clients, and the library's replaceable direct dialer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hb::net {

namespace asio = boost::asio;

// A connection, or the error that prevented it. On error `conn` is a closed
// socket bound to the caller's executor.
struct DialResult {
  asio::ip::tcp::socket conn;
  Error err;
};

// Anything that can open a connection from a network name ("tcp", "tcp4",
// "tcp6") and an address "host:port". Dial runs on the caller's executor and
// honours the caller's cancellation; the dialer must outlive the call.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<DialResult> Dial(std::string network, std::string address) = 0;
};

using DialerPtr = std::shared_ptr<Dialer>;

// Connects without a proxy: resolves the host and tries its addresses in turn.
class DirectDialer : public Dialer {
 public:
  asio::awaitable<DialResult> Dial(std::string network, std::string address) override;
};

// The dialer used to reach proxies and destinations that bypass them. Start-up
// swaps in one with time-outs before any proxy dialer is built, so both paths
// get the same time-outs. Callers recognise "no proxy" by comparing with it.
DialerPtr Direct();
void SetDirect(DialerPtr d);

// Splits "host:port", "[v6]:port" into host and port, with the usual
// "address <a>: <why>" errors ("missing port in address", ...).
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// The inverse: brackets the host when it contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace hb::net
