#include "net/socks5.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "net/per_host.hpp"

namespace hb::net {

namespace {

using asio::ip::tcp;

constexpr uint8_t socks5Version = 5;
constexpr uint8_t authNone = 0;
constexpr uint8_t authPassword = 2;
constexpr uint8_t authUnacceptable = 255;
constexpr uint8_t commandConnect = 1;
constexpr uint8_t addrIPv4 = 1;
constexpr uint8_t addrDomain = 3;
constexpr uint8_t addrIPv6 = 4;

std::string replyText(uint8_t code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection forbidden";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

// Decimal port with an optional sign; false when it is not a number that fits.
bool parsePort(const std::string& s, long long& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

template <class Buffer>
asio::awaitable<boost::system::error_code> writeAll(tcp::socket& conn, const Buffer& buf) {
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

asio::awaitable<boost::system::error_code> readExactly(tcp::socket& conn, uint8_t* p, size_t n) {
  auto [ec, got] = co_await asio::async_read(conn, asio::buffer(p, n), asio::as_tuple(asio::use_awaitable));
  (void)got;
  co_return ec;
}

}  // namespace

socks5::socks5(std::string network, std::string addr, const std::optional<Auth>& auth, DialerPtr forward)
    : network_(std::move(network)), addr_(std::move(addr)), forward_(std::move(forward)) {
  if (auth) {
    user_ = auth->User;
    password_ = auth->Password;
  }
}

DialerPtr NewSOCKS5(std::string network, std::string addr, const std::optional<Auth>& auth,
                    DialerPtr forward) {
  return std::make_shared<socks5>(std::move(network), std::move(addr), auth, std::move(forward));
}

asio::awaitable<DialResult> socks5::Dial(std::string network, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return DialResult{tcp::socket(ex),
                         Error("proxy: no support for SOCKS5 proxy connections of type " + network)};
  }
  DialResult proxy = co_await forward_->Dial(network_, addr_);
  if (proxy.err) co_return proxy;
  if (Error err = co_await connect(proxy.conn, address)) {
    // A half-negotiated connection is useless to anyone: close it here.
    boost::system::error_code ignored;
    proxy.conn.close(ignored);
    co_return DialResult{std::move(proxy.conn), err};
  }
  co_return proxy;
}

asio::awaitable<Error> socks5::connect(tcp::socket& conn, const std::string& target) {
  std::string host, portText;
  if (Error err = SplitHostPort(target, host, portText)) co_return err;
  long long port = 0;
  if (!parsePort(portText, port)) co_return Error("proxy: failed to parse port number: " + portText);
  if (port < 1 || port > 0xffff) co_return Error("proxy: port number out of range: " + portText);
  const std::string at = " SOCKS5 proxy at " + addr_;

  // Offer user name and password only when they fit their one-byte lengths.
  std::vector<uint8_t> buf{socks5Version};
  const bool offerPassword = !user_.empty() && user_.size() < 256 && password_.size() < 256;
  if (offerPassword) {
    buf.insert(buf.end(), {2, authNone, authPassword});
  } else {
    buf.insert(buf.end(), {1, authNone});
  }
  if (auto ec = co_await writeAll(conn, buf)) {
    co_return Error("proxy: failed to write greeting to" + at + ": " + ec.message());
  }

  std::array<uint8_t, 2> reply{};
  if (auto ec = co_await readExactly(conn, reply.data(), 2)) {
    co_return Error("proxy: failed to read greeting from" + at + ": " + ec.message());
  }
  if (reply[0] != socks5Version) {
    co_return Error("proxy:" + at + " has unexpected version " + std::to_string(reply[0]));
  }
  if (reply[1] == authUnacceptable) co_return Error("proxy:" + at + " requires authentication");

  if (reply[1] == authPassword) {
    // The proxy chose the method, so answer it with what we have, even if we
    // did not offer it (empty credentials then).
    buf.clear();
    buf.push_back(1);
    buf.push_back(static_cast<uint8_t>(user_.size()));
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto ec = co_await writeAll(conn, buf)) {
      co_return Error("proxy: failed to write authentication request to" + at + ": " + ec.message());
    }
    if (auto ec = co_await readExactly(conn, reply.data(), 2)) {
      co_return Error("proxy: failed to read authentication reply from" + at + ": " + ec.message());
    }
    if (reply[1] != 0) co_return Error("proxy:" + at + " rejected username/password");
  }

  buf.clear();
  buf.insert(buf.end(), {socks5Version, commandConnect, 0});
  if (auto ip = ParseIP(host)) {
    asio::ip::address a = *ip;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (a.is_v4()) {
      buf.push_back(addrIPv4);
      auto b = a.to_v4().to_bytes();
      buf.insert(buf.end(), b.begin(), b.end());
    } else {
      buf.push_back(addrIPv6);
      auto b = a.to_v6().to_bytes();
      buf.insert(buf.end(), b.begin(), b.end());
    }
  } else {
    if (host.size() > 255) co_return Error("proxy: destination hostname too long: " + host);
    buf.push_back(addrDomain);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto ec = co_await writeAll(conn, buf)) {
    co_return Error("proxy: failed to write connect request to" + at + ": " + ec.message());
  }

  std::array<uint8_t, 4> head{};
  if (auto ec = co_await readExactly(conn, head.data(), 4)) {
    co_return Error("proxy: failed to read connect reply from" + at + ": " + ec.message());
  }
  if (head[1] != 0) co_return Error("proxy:" + at + " failed to connect: " + replyText(head[1]));

  // The bound address tells us nothing we need; read past it.
  size_t bytesToDiscard = 0;
  switch (head[3]) {
    case addrIPv4: bytesToDiscard = 4; break;
    case addrIPv6: bytesToDiscard = 16; break;
    case addrDomain: {
      uint8_t len = 0;
      if (auto ec = co_await readExactly(conn, &len, 1)) {
        co_return Error("proxy: failed to read domain length from" + at + ": " + ec.message());
      }
      bytesToDiscard = len;
      break;
    }
    default:
      co_return Error("proxy: got unknown address type " + std::to_string(head[3]) + " from" + at);
  }
  std::array<uint8_t, 255> discard{};
  if (bytesToDiscard > 0) {
    if (auto ec = co_await readExactly(conn, discard.data(), bytesToDiscard)) {
      co_return Error("proxy: failed to read address from" + at + ": " + ec.message());
    }
  }
  if (auto ec = co_await readExactly(conn, discard.data(), 2)) {
    co_return Error("proxy: failed to read port from" + at + ": " + ec.message());
  }
  co_return Error{};
}

}  // namespace hb::net
