/*
 * Sends byte buffers to the aggregator over UDP or a Unix stream socket behind one Client
 * interface. NewClient picks the transport from the network name, "auto" deciding by whether the
 * address is a path. A udpclient resolves its address once, binds an unconnected socket and sends
 * each buffer as a datagram to the stored endpoint. A unixclient connects lazily on its first
 * write, lets one write into the socket at a time through its mux queue, and drops the connection
 * after a failed write so the next write reconnects.
 */
#include "aggregator/client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>

#include <sys/un.h>

#include "log/format.hpp"

namespace hb::aggregator {
namespace {

using asio::ip::udp;

// Keeps the numeric code beside the text.
Error fromCode(const boost::system::error_code& ec) { return Error(ec.message(), ec.value()); }

// Splits "host:port" as dialers do: an IPv6 host stands in brackets.
Error splitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto bad = [&](const char* why) { return Error("address " + address + ": " + why); };
  std::size_t colon;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    if (close + 1 == address.size()) return bad("missing port in address");
    // "[::1]x80" is refused here: the bracket must be followed directly by the colon.
    if (address[close + 1] != ':') return bad("missing port in address");
    host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string::npos) return bad("missing port in address");
    if (address.find(':') != colon) return bad("too many colons in address");
    host = address.substr(0, colon);
  }
  port = address.substr(colon + 1);
  return {};
}

// Releases the mux of a unixclient however the write ends.
struct MuxHold {
  Queue<int>& mux;
  // Taking the token back frees the mux on success, error and exception alike.
  ~MuxHold() { mux.TryReceive(); }
};

}  // namespace

// --- udpclient ---------------------------------------------------------------

std::string udpclient::Addr() const {
  const auto a = dst_.address();
  const auto port = std::to_string(dst_.port());
  // IPv6 addresses get brackets, as in "[::1]:8034", so the result splits again with
  // splitHostPort.
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

Error udpclient::Close() {
  boost::system::error_code ec;
  conn_.close(ec);
  return ec ? fromCode(ec) : Error();
}

asio::awaitable<WriteResult> udpclient::Write(std::span<const uint8_t> data) {
  boost::system::error_code ec;
  const std::size_t n = co_await conn_.async_send_to(asio::buffer(data.data(), data.size()), dst_,
                                                     asio::redirect_error(asio::use_awaitable, ec));
  co_return WriteResult{n, ec ? fromCode(ec) : Error()};
}

asio::awaitable<std::pair<std::shared_ptr<udpclient>, Error>> UDPClient(std::string network,
                                                                        std::string address) {
  using Result = std::pair<std::shared_ptr<udpclient>, Error>;
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (auto err = splitHostPort(address, host, port)) co_return Result{nullptr, err};

  udp::resolver resolver(ex);
  boost::system::error_code ec;
  udp::resolver::results_type results;
  // "udp4" and "udp6" restrict the lookup to that family; any other name takes every family.
  if (network == "udp4") {
    results = co_await resolver.async_resolve(udp::v4(), host, port, asio::redirect_error(asio::use_awaitable, ec));
  } else if (network == "udp6") {
    results = co_await resolver.async_resolve(udp::v6(), host, port, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return Result{nullptr, Error("lookup " + address + ": " + ec.message(), ec.value())};
  if (results.empty()) co_return Result{nullptr, Error("lookup " + address + ": no such host")};
  // Like dialers, prefer an IPv4 address when the name has both.
  udp::endpoint dst = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      dst = r.endpoint();
      break;
    }
  }

  udp::socket conn(ex);
  conn.open(dst.protocol(), ec);
  // Port 0 lets the kernel choose a local port; the socket is not connected, so each Write names
  // the destination.
  if (!ec) conn.bind(udp::endpoint(dst.protocol(), 0), ec);
  if (ec) co_return Result{nullptr, Error("listen " + network + ": " + ec.message(), ec.value())};
  co_return Result{std::make_shared<udpclient>(std::move(conn), dst), Error()};
}

// --- unixclient --------------------------------------------------------------

unixclient::unixclient(std::string path) : dst_(std::move(path)) {}

// No connection is made here; the first Write connects.
std::shared_ptr<unixclient> UnixClient(std::string path) { return std::make_shared<unixclient>(std::move(path)); }

// After Close the path is gone and "<nil>" is shown.
std::string unixclient::Addr() const { return dst_ ? *dst_ : "<nil>"; }

void unixclient::Reset() {
  if (!conn_) return;
  boost::system::error_code ignored;
  conn_->close(ignored);
  conn_.reset();
}

Error unixclient::Close() {
  Reset();
  // Clearing the path makes every later Write fail with "closed" instead of reconnecting.
  dst_.reset();
  return {};
}

asio::awaitable<WriteResult> unixclient::Write(std::span<const uint8_t> data) {
  // The write enters by sending a token into mux_, so later writes wait behind it.
  co_await mux_.Send(0);
  MuxHold hold{mux_};

  if (!conn_) {
    if (!dst_) co_return WriteResult{0, Error("UnixClient.Write: closed")};
    auto sock = std::make_shared<Socket>(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The path plus its terminating NUL must fit sun_path, so the length must be strictly less
    // than its size.
    if (dst_->size() < sizeof(sockaddr_un::sun_path)) {
      co_await sock->async_connect(asio::local::stream_protocol::endpoint(*dst_),
                                   asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ec = asio::error::name_too_long;
    }
    if (ec) co_return WriteResult{0, Error("UnixClient.Write: cannot connect")};
    // Close may have run during the connect; the new socket is dropped rather than kept on a
    // closed client.
    if (!dst_) {  // closed while connecting
      sock->close(ec);
      co_return WriteResult{0, Error("UnixClient.Write: closed")};
    }
    conn_ = std::move(sock);
  }

  // Held by the write, so a Reset or Close meanwhile only cancels it.
  const auto conn = conn_;
  boost::system::error_code ec;
  const std::size_t n = co_await asio::async_write(*conn, asio::buffer(data.data(), data.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  Error err;
  if (ec) {
    err = fromCode(ec);
  } else if (n == 0 && !data.empty()) {
    err = Error(log::Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d", n, data.size()));
  }
  // Reset only if conn_ is still this socket, so a failed older write does not drop a newer
  // connection.
  if (err && conn_ == conn) Reset();
  co_return WriteResult{n, err};
}

// --- NewClient ---------------------------------------------------------------

asio::awaitable<std::pair<std::shared_ptr<Client>, Error>> NewClient(std::string network,
                                                                     std::string address) {
  if (network == "auto") network = !address.empty() && address.front() == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto [c, err] = co_await UDPClient(network, address);
    co_return std::pair<std::shared_ptr<Client>, Error>{std::move(c), std::move(err)};
  }
  if (network == "unix") co_return std::pair<std::shared_ptr<Client>, Error>{UnixClient(address), Error()};
  // An unknown network name is thrown, not returned as an Error.
  throw std::logic_error("unsupported network type: " + network);
}

}  // namespace hb::aggregator
