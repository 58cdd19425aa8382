// Loopback proxies for tests: a forwarding SOCKS5 server and an HTTP proxy
// (CONNECT tunnels and absolute-form forwarding). Each one listens on
// 127.0.0.1 on a free port and runs on a thread of its own with its own
// io_context, so it works beside a test's own loop. The destructor stops it:
// the listening socket and every connection it still relays are closed and
// the thread is joined.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.hpp"

namespace hb::testing {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

namespace proxy_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SocketPtr = std::shared_ptr<tcp::socket>;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The io_context, its thread and the listening socket of one proxy. Declared
// as the last member of its owner, so that it is destroyed first and the
// thread has stopped before the owner's other members go away.
class Loop {
 public:
  explicit Loop(asio::ip::address addr = asio::ip::address_v4::loopback())
      : acceptor_(io_, tcp::endpoint(addr, 0)), port_(acceptor_.local_endpoint().port()) {}
  ~Loop() { Stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs the accept loop on the proxy's thread.
  void Start(asio::awaitable<void> acceptLoop) {
    asio::co_spawn(io_, std::move(acceptLoop), asio::detached);
    thread_ = std::thread([this] {
      try {
        io_.run();
      } catch (...) {
      }
    });
  }

  void Stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  tcp::acceptor& Acceptor() { return acceptor_; }
  uint16_t Port() const { return port_; }

 private:
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  uint16_t port_;
  std::thread thread_;
};

inline void CloseSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

// Copies one direction until its end; the end of input is passed on as a
// half-close, any failure closes both sockets.
inline asio::awaitable<void> Pump(SocketPtr from, SocketPtr to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
      (void)wn;
      if (wec) break;
    }
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
  }
  CloseSocket(*from);
  CloseSocket(*to);
}

// Relays bytes both ways until both directions have ended.
inline void Relay(SocketPtr a, SocketPtr b) {
  const auto ex = a->get_executor();
  asio::co_spawn(ex, Pump(a, b), asio::detached);
  asio::co_spawn(ex, Pump(b, a), asio::detached);
}

// Resolves and connects; null on failure.
inline asio::awaitable<SocketPtr> ConnectTo(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) co_return nullptr;
  auto sock = std::make_shared<tcp::socket>(ex);
  auto [cec, ep] = co_await asio::async_connect(*sock, results, kTuple);
  (void)ep;
  if (cec) co_return nullptr;
  co_return sock;
}

// "host:port" with brackets around an IPv6 host.
inline std::string JoinHostPort(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits "host:port" (the host may stand in brackets); false without a port.
inline bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

inline bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A string guarded for reading from the test's thread.
class Shared {
 public:
  void Set(std::string v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

}  // namespace proxy_detail

// A SOCKS5 server that forwards CONNECT requests (IPv4, domain and IPv6
// addresses). Names are resolved on the proxy's side: by the system, or by
// the proxy's own table (AddHost), as a proxy inside another network would. Without credentials it offers method 0 (no authentication);
// with credentials it insists on method 2 (user name and password) and
// checks them. Replies follow RFC 1928: 0 on success with the bound address
// of the outgoing connection, 4 when the name does not resolve, 5 when the
// connection is refused, 7 for commands other than CONNECT, 8 for unknown
// address types.
class Socks5Proxy {
 public:
  enum class Mode {
    Forward,            // a working proxy
    Garbage,            // answers the greeting with bytes that are not SOCKS (an HTTP error page)
    CloseMidHandshake,  // closes the connection after reading the greeting
    Refuse,             // completes the handshake, then answers CONNECT with 2 (connection forbidden)
  };
  explicit Socks5Proxy(Mode mode = Mode::Forward, std::optional<ProxyCredentials> auth = std::nullopt)
      : mode_(mode), auth_(std::move(auth)) {
    loop_.Start(AcceptLoop());
  }

  uint16_t Port() const { return loop_.Port(); }
  std::string Url() const { return "socks5://127.0.0.1:" + std::to_string(Port()); }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // "host:port" of the last CONNECT request (IPv6 hosts in brackets).
  std::string LastDestination() const { return lastDestination_.Get(); }
  // User name of the last authentication request.
  std::string LastUser() const { return lastUser_.Get(); }
  // Connects requests for `name` to `address` instead of resolving it.
  void AddHost(const std::string& name, const std::string& address) {
    std::lock_guard lock(hostsMu_);
    hosts_[name] = address;
  }

  static constexpr std::string_view kGarbage = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

 private:
  using SocketPtr = proxy_detail::SocketPtr;
  using tcp = proxy_detail::tcp;

  proxy_detail::asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await loop_.Acceptor().async_accept(proxy_detail::kTuple);
      if (ec) co_return;
      ++connections_;
      proxy_detail::asio::co_spawn(sock.get_executor(), Serve(std::make_shared<tcp::socket>(std::move(sock))),
                                   proxy_detail::asio::detached);
    }
  }

  static proxy_detail::asio::awaitable<bool> ReadN(SocketPtr s, uint8_t* out, std::size_t n) {
    auto [ec, got] = co_await proxy_detail::asio::async_read(*s, proxy_detail::asio::buffer(out, n),
                                                             proxy_detail::kTuple);
    co_return !ec && got == n;
  }

  static proxy_detail::asio::awaitable<void> Write(SocketPtr s, std::vector<uint8_t> bytes) {
    auto [ec, n] = co_await proxy_detail::asio::async_write(*s, proxy_detail::asio::buffer(bytes), proxy_detail::kTuple);
    (void)ec;
    (void)n;
  }

  // A failure reply, then the end of the connection.
  static proxy_detail::asio::awaitable<void> Fail(SocketPtr s, uint8_t code) {
    std::vector<uint8_t> reply{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await Write(s, std::move(reply));
    proxy_detail::CloseSocket(*s);
  }

  proxy_detail::asio::awaitable<void> Serve(SocketPtr s) {
    namespace asio = proxy_detail::asio;
    uint8_t head[2];
    bool ok = co_await ReadN(s, head, 2);
    std::vector<uint8_t> methods(ok ? head[1] : 0);
    if (ok && !methods.empty()) ok = co_await ReadN(s, methods.data(), methods.size());
    if (!ok || mode_ == Mode::CloseMidHandshake || head[0] != 5) {
      proxy_detail::CloseSocket(*s);
      co_return;
    }
    if (mode_ == Mode::Garbage) {
      std::vector<uint8_t> garbage(kGarbage.begin(), kGarbage.end());
      co_await Write(s, std::move(garbage));
      proxy_detail::CloseSocket(*s);
      co_return;
    }
    const uint8_t wanted = auth_ ? 2 : 0;
    const uint8_t method = std::find(methods.begin(), methods.end(), wanted) != methods.end() ? wanted : 0xFF;
    std::vector<uint8_t> choice{5, method};
    co_await Write(s, std::move(choice));
    if (method == 0xFF) {
      proxy_detail::CloseSocket(*s);
      co_return;
    }
    if (method == 2) {
      uint8_t ver[2];
      std::string user, password;
      ok = co_await ReadN(s, ver, 2);
      user.resize(ok ? ver[1] : 0);
      if (ok && !user.empty()) ok = co_await ReadN(s, reinterpret_cast<uint8_t*>(user.data()), user.size());
      uint8_t plen = 0;
      if (ok) ok = co_await ReadN(s, &plen, 1);
      password.resize(plen);
      if (ok && !password.empty()) {
        ok = co_await ReadN(s, reinterpret_cast<uint8_t*>(password.data()), password.size());
      }
      if (!ok) {
        proxy_detail::CloseSocket(*s);
        co_return;
      }
      lastUser_.Set(user);
      const bool accepted = ver[0] == 1 && user == auth_->user && password == auth_->password;
      std::vector<uint8_t> status{1, static_cast<uint8_t>(accepted ? 0 : 1)};
      co_await Write(s, std::move(status));
      if (!accepted) {
        proxy_detail::CloseSocket(*s);
        co_return;
      }
    }

    uint8_t req[4];
    ok = co_await ReadN(s, req, 4);
    if (!ok) {
      proxy_detail::CloseSocket(*s);
      co_return;
    }
    std::string host;
    if (req[3] == 1) {
      asio::ip::address_v4::bytes_type b;
      ok = co_await ReadN(s, b.data(), b.size());
      host = asio::ip::address_v4(b).to_string();
    } else if (req[3] == 4) {
      asio::ip::address_v6::bytes_type b;
      ok = co_await ReadN(s, b.data(), b.size());
      host = asio::ip::address_v6(b).to_string();
    } else if (req[3] == 3) {
      uint8_t len = 0;
      ok = co_await ReadN(s, &len, 1);
      host.resize(len);
      if (ok && len > 0) ok = co_await ReadN(s, reinterpret_cast<uint8_t*>(host.data()), len);
    } else {
      co_await Fail(s, 8);
      co_return;
    }
    uint8_t portBytes[2];
    if (ok) ok = co_await ReadN(s, portBytes, 2);
    if (!ok) {
      proxy_detail::CloseSocket(*s);
      co_return;
    }
    const uint16_t port = static_cast<uint16_t>((portBytes[0] << 8) | portBytes[1]);
    lastDestination_.Set(proxy_detail::JoinHostPort(host, port));
    if (req[1] != 1 || mode_ == Mode::Refuse) {
      const uint8_t code = req[1] != 1 ? 7 : 2;
      co_await Fail(s, code);
      co_return;
    }

    auto ex = s->get_executor();
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    {
      std::lock_guard lock(hostsMu_);
      if (auto known = hosts_.find(host); known != hosts_.end()) host = known->second;
    }
    auto [rec, results] = co_await resolver.async_resolve(host, service, proxy_detail::kTuple);
    if (rec) {
      co_await Fail(s, 4);
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(ex);
    auto [cec, ep] = co_await asio::async_connect(*upstream, results, proxy_detail::kTuple);
    (void)ep;
    if (cec) {
      co_await Fail(s, 5);
      co_return;
    }
    boost::system::error_code lec;
    const auto bound = upstream->local_endpoint(lec);
    std::vector<uint8_t> reply{5, 0, 0};
    if (!lec && bound.address().is_v6()) {
      reply.push_back(4);
      const auto b = bound.address().to_v6().to_bytes();
      reply.insert(reply.end(), b.begin(), b.end());
    } else {
      reply.push_back(1);
      const auto b = lec ? asio::ip::address_v4::bytes_type{} : bound.address().to_v4().to_bytes();
      reply.insert(reply.end(), b.begin(), b.end());
    }
    const uint16_t bport = lec ? 0 : bound.port();
    reply.push_back(static_cast<uint8_t>(bport >> 8));
    reply.push_back(static_cast<uint8_t>(bport & 0xFF));
    co_await Write(s, std::move(reply));
    proxy_detail::Relay(s, upstream);
  }

  const Mode mode_;
  const std::optional<ProxyCredentials> auth_;
  std::atomic<int> connections_{0};
  proxy_detail::Shared lastDestination_;
  proxy_detail::Shared lastUser_;
  std::mutex hostsMu_;
  std::map<std::string, std::string> hosts_;
  proxy_detail::Loop loop_;  // last: stops first
};

// An HTTP proxy. "CONNECT host:port HTTP/1.1" opens a tunnel (answered with
// "HTTP/1.1 200 Connection established"); an absolute-form request such as
// "GET http://host:port/path HTTP/1.1" is forwarded in origin form with
// "Connection: close", and the connection ends with the response. With
// credentials, requests without the matching "Proxy-Authorization: Basic ..."
// get 407. A destination that cannot be reached gets 502, anything else 400.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::optional<ProxyCredentials> auth = std::nullopt) : auth_(std::move(auth)) {
    loop_.Start(AcceptLoop());
  }

  uint16_t Port() const { return loop_.Port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  int Connections() const { return connections_.load(); }
  // "host:port" of the last CONNECT request.
  std::string LastConnectTarget() const { return lastConnect_.Get(); }
  // The URL of the last absolute-form request.
  std::string LastAbsoluteUrl() const { return lastUrl_.Get(); }
  // Proxy-Authorization of the last request, "" when it had none.
  std::string LastProxyAuthorization() const { return lastAuth_.Get(); }

 private:
  using SocketPtr = proxy_detail::SocketPtr;
  using tcp = proxy_detail::tcp;

  proxy_detail::asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await loop_.Acceptor().async_accept(proxy_detail::kTuple);
      if (ec) co_return;
      ++connections_;
      proxy_detail::asio::co_spawn(sock.get_executor(), Serve(std::make_shared<tcp::socket>(std::move(sock))),
                                   proxy_detail::asio::detached);
    }
  }

  static proxy_detail::asio::awaitable<void> Answer(SocketPtr s, std::string text) {
    auto [ec, n] =
        co_await proxy_detail::asio::async_write(*s, proxy_detail::asio::buffer(text), proxy_detail::kTuple);
    (void)ec;
    (void)n;
  }

  static proxy_detail::asio::awaitable<void> AnswerAndClose(SocketPtr s, std::string text) {
    co_await Answer(s, std::move(text));
    proxy_detail::CloseSocket(*s);
  }

  static std::string Status(std::string_view status, std::string_view extra = {}) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  }

  proxy_detail::asio::awaitable<void> Serve(SocketPtr s) {
    namespace asio = proxy_detail::asio;
    std::string buf;
    auto [rec, headLen] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf, 64 << 10), "\r\n\r\n",
                                                          proxy_detail::kTuple);
    if (rec) {
      proxy_detail::CloseSocket(*s);
      co_return;
    }
    const std::string rest = buf.substr(headLen);  // bytes after the head, sent early
    std::string_view head(buf.data(), headLen);

    // Request line.
    const auto lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      const std::string answer = Status("400 Bad Request");
      co_await AnswerAndClose(s, answer);
      co_return;
    }
    const std::string method(line.substr(0, sp1));
    const std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string version(line.substr(sp2 + 1));

    // Header lines, kept for forwarding except the proxy's own.
    std::string forwarded;
    std::string proxyAuth;
    std::string_view fields = head.substr(lineEnd + 2);
    while (!fields.empty()) {
      const auto end = fields.find("\r\n");
      const std::string_view field = fields.substr(0, end);
      fields.remove_prefix(end + 2);
      if (field.empty()) break;
      const auto colon = field.find(':');
      const std::string_view name = field.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view{} : field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (proxy_detail::IEquals(name, "Proxy-Authorization")) {
        proxyAuth = std::string(value);
        continue;
      }
      if (proxy_detail::IEquals(name, "Proxy-Connection") || proxy_detail::IEquals(name, "Connection") ||
          proxy_detail::IEquals(name, "Keep-Alive")) {
        continue;
      }
      forwarded += field;
      forwarded += "\r\n";
    }
    lastAuth_.Set(proxyAuth);
    if (method == "CONNECT") {
      lastConnect_.Set(target);
    } else if (target.starts_with("http://")) {
      lastUrl_.Set(target);
    }
    if (auth_ &&
        proxyAuth != "Basic " + common::Base64Encode(auth_->user + ":" + auth_->password)) {
      const std::string answer =
          Status("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"test\"\r\n");
      co_await AnswerAndClose(s, answer);
      co_return;
    }

    std::string host, port, upstreamHead;
    if (method == "CONNECT") {
      if (!proxy_detail::SplitHostPort(target, host, port)) {
        const std::string answer = Status("400 Bad Request");
        co_await AnswerAndClose(s, answer);
        co_return;
      }
    } else if (target.starts_with("http://")) {
      const std::string_view afterScheme = std::string_view(target).substr(7);
      const auto pathStart = afterScheme.find_first_of("/?");
      const std::string authority(afterScheme.substr(0, pathStart));
      std::string path = pathStart == std::string_view::npos ? "/" : std::string(afterScheme.substr(pathStart));
      if (path.front() == '?') path.insert(path.begin(), '/');
      if (!proxy_detail::SplitHostPort(authority, host, port)) {
        host = authority;
        port = "80";
      }
      upstreamHead = method + " " + path + " " + version + "\r\n" + forwarded + "Connection: close\r\n\r\n";
    } else {
      const std::string answer = Status("400 Bad Request");
      co_await AnswerAndClose(s, answer);
      co_return;
    }

    SocketPtr upstream = co_await proxy_detail::ConnectTo(host, port);
    if (!upstream) {
      const std::string answer = Status("502 Bad Gateway");
      co_await AnswerAndClose(s, answer);
      co_return;
    }
    if (method == "CONNECT") {
      const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await Answer(s, established);
      if (!rest.empty()) co_await Answer(upstream, rest);
    } else {
      const std::string request = upstreamHead + rest;
      co_await Answer(upstream, request);
    }
    proxy_detail::Relay(s, upstream);
  }

  const std::optional<ProxyCredentials> auth_;
  std::atomic<int> connections_{0};
  proxy_detail::Shared lastConnect_;
  proxy_detail::Shared lastUrl_;
  proxy_detail::Shared lastAuth_;
  proxy_detail::Loop loop_;  // last: stops first
};

}  // namespace hb::testing
