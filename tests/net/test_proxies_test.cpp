// The loopback test proxies, driven byte by byte with blocking sockets against
// an echo server.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/socks5.hpp"
#include "test_proxies.hpp"

namespace hb::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// Sends back whatever arrives, on its own thread.
class EchoServer {
 public:
  // Hands the accept coroutine to loop_, which owns the acceptor bound to addr; Port() reports the
  // port that acceptor got, so the default is IPv4 loopback and passing the IPv6 loopback gives a
  // second, separate server.
  explicit EchoServer(asio::ip::address addr = asio::ip::address_v4::loopback()) : loop_(addr) {
    loop_.Start(AcceptLoop(&loop_.Acceptor()));
  }
  uint16_t Port() const { return loop_.Port(); }

 private:
  // Each chunk of up to 4096 bytes is written back in full before the next read, so bytes return
  // in the order they came; any read or write error, including the peer closing, ends the
  // coroutine and drops the socket.
  static asio::awaitable<void> Echo(tcp::socket sock) {
    char buf[4096];
    for (;;) {
      // The completion token yields the error and the count as one destructured pair, so failures
      // are tested here rather than thrown.
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), proxy_detail::kTuple);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf, n), proxy_detail::kTuple);
      (void)wn;
      if (wec) co_return;
    }
  }
  // Every accepted socket gets its own detached Echo coroutine on that socket's executor, so
  // several clients are served at once; the first accept error ends the loop.
  static asio::awaitable<void> AcceptLoop(tcp::acceptor* acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(proxy_detail::kTuple);
      if (ec) co_return;
      asio::co_spawn(sock.get_executor(), Echo(std::move(sock)), asio::detached);
    }
  }
  proxy_detail::Loop loop_;
};

// A blocking client connection.
class Client {
 public:
  // The client owns a private io_context used only for blocking calls; a failed connect throws,
  // which fails the test that built it.
  explicit Client(uint16_t port) : sock_(io_) { sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port)); }

  void Send(const Bytes& b) { asio::write(sock_, asio::buffer(b)); }
  void Send(const std::string& s) { asio::write(sock_, asio::buffer(s)); }
  // asio::read fills the whole buffer, so this blocks until exactly n bytes arrived and throws if
  // the peer closes first.
  Bytes Read(std::size_t n) {
    Bytes b(n);
    asio::read(sock_, asio::buffer(b));
    return b;
  }
  std::string ReadText(std::size_t n) {
    auto b = Read(n);
    return std::string(b.begin(), b.end());
  }
  // Everything until the other side closes.
  std::string ReadToEnd() {
    std::string all;
    char buf[1024];
    boost::system::error_code ec;
    for (;;) {
      // The peer closing shows up as ec, which ends the loop; a test expecting "" therefore proves
      // the other side closed without sending anything more. If the peer never closes, this
      // blocks.
      const auto n = sock_.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) return all;
    }
  }
  // Reads exactly as many bytes as were sent, so a short echo blocks instead of returning a
  // partial string.
  void ExpectEcho(const std::string& text) {
    Send(text);
    EXPECT_EQ(ReadText(text.size()), text);
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

// Network byte order, high byte first: port 8080 is 0x1F90 and becomes {0x1F, 0x90}.
Bytes PortBytes(uint16_t port) { return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A CONNECT request body after "5 1 0": address type, address, port.
Bytes Ipv4(uint16_t port) { return Cat({{1, 127, 0, 0, 1}, PortBytes(port)}); }
// Address type 4 followed by 16 address bytes, all zero but the last, then the port: 1 + 16 + 2 =
// 19 bytes.
Bytes Ipv6(uint16_t port) {
  Bytes addr(17, 0);
  addr[0] = 4;
  addr[16] = 1;  // ::1
  return Cat({addr, PortBytes(port)});
}
// Address type 3, one length byte, then the name without a terminator; "localhost" gives {3, 9,
// 'l', ..., 't'} before the port. The name must fit the single length byte.
Bytes Domain(const std::string& name, uint16_t port) {
  Bytes b{3, static_cast<uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  return Cat({b, PortBytes(port)});
}

// Reads a CONNECT reply; returns its code, having consumed the bound address.
uint8_t ReadConnectReply(Client& c) {
  // The header bytes are version, reply code, reserved and bound address type; the reply code is
  // returned even when it is a failure.
  const auto head = c.Read(4);
  EXPECT_EQ(head[0], 5);
  EXPECT_EQ(head[2], 0);
  EXPECT_TRUE(head[3] == 1 || head[3] == 4) << int(head[3]);
  // Skips the bound address and port, 16 + 2 bytes for IPv6 and 4 + 2 otherwise, so the next read
  // starts at tunnelled data.
  c.Read(head[3] == 4 ? 16 + 2 : 4 + 2);
  return head[1];
}

TEST(Socks5Proxy, ForwardsEveryAddressType) {
  EchoServer echo4;
  EchoServer echo6(asio::ip::address_v6::loopback());
  Socks5Proxy proxy;
  // The URL names the IPv4 loopback and the port the proxy listens on.
  EXPECT_EQ(proxy.Url(), "socks5://127.0.0.1:" + std::to_string(proxy.Port()));
  const struct {
    const char* name;
    Bytes address;
    std::string destination;
  } cases[] = {
      {"ipv4", Ipv4(echo4.Port()), "127.0.0.1:" + std::to_string(echo4.Port())},
      {"domain", Domain("localhost", echo4.Port()), "localhost:" + std::to_string(echo4.Port())},
      {"ipv6", Ipv6(echo6.Port()), "[::1]:" + std::to_string(echo6.Port())},
  };
  // Each case opens a fresh client connection, so the proxy's count must rise by exactly one per
  // case.
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(proxy.Port());
    // Without configured credentials the proxy must choose method 0, shown by the {5, 0} reply.
    c.Send(Bytes{5, 2, 0, 2});  // offers no authentication and user/password
    EXPECT_EQ(c.Read(2), (Bytes{5, 0}));
    // Version 5, command 1 (CONNECT), reserved 0, then the address built for this case.
    c.Send(Cat({{5, 1, 0}, tc.address}));
    EXPECT_EQ(ReadConnectReply(c), 0);
    c.ExpectEcho("ping through " + std::string(tc.name));
    // The destination is recorded as host:port, with an IPv6 address in brackets and a domain kept
    // as the name that was sent.
    EXPECT_EQ(proxy.LastDestination(), tc.destination);
    EXPECT_EQ(proxy.Connections(), ++n);
  }
}

TEST(Socks5Proxy, ResolvesNamesOfItsOwnTable) {
  EchoServer echo;
  Socks5Proxy proxy;
  // Registers a name the proxy resolves from its own table; the request below carries the name,
  // not an address.
  proxy.AddHost("api.inside.test", "127.0.0.1");
  Client c(proxy.Port());
  c.Send(Bytes{5, 1, 0});
  EXPECT_EQ(c.Read(2), (Bytes{5, 0}));
  c.Send(Cat({{5, 1, 0}, Domain("api.inside.test", echo.Port())}));
  EXPECT_EQ(ReadConnectReply(c), 0);
  c.ExpectEcho("ping by name");
  EXPECT_EQ(proxy.LastDestination(), "api.inside.test:" + std::to_string(echo.Port()));
}

TEST(Socks5Proxy, ChecksUserAndPassword) {
  EchoServer echo;
  Socks5Proxy proxy(Socks5Proxy::Mode::Forward, ProxyCredentials{"alice", "s3cret"});
  // Username/password subnegotiation: version 1, then the user and the password, each prefixed by
  // a one-byte length.
  auto authRequest = [](const std::string& user, const std::string& password) {
    Bytes b{1, static_cast<uint8_t>(user.size())};
    b.insert(b.end(), user.begin(), user.end());
    b.push_back(static_cast<uint8_t>(password.size()));
    b.insert(b.end(), password.begin(), password.end());
    return b;
  };
  {
    Client c(proxy.Port());
    c.Send(Bytes{5, 2, 0, 2});
    // With credentials configured, the proxy picks method 2 even though method 0 was also offered.
    EXPECT_EQ(c.Read(2), (Bytes{5, 2}));
    c.Send(authRequest("alice", "s3cret"));
    EXPECT_EQ(c.Read(2), (Bytes{1, 0}));
    c.Send(Cat({{5, 1, 0}, Ipv4(echo.Port())}));
    EXPECT_EQ(ReadConnectReply(c), 0);
    c.ExpectEcho("authorised");
  }
  {
    Client c(proxy.Port());
    // This greeting offers only method 2.
    c.Send(Bytes{5, 1, 2});
    EXPECT_EQ(c.Read(2), (Bytes{5, 2}));
    c.Send(authRequest("mallory", "s3cret"));
    // A failed login still answers with version 1 and a nonzero status, then closes; the rejected
    // user name is still recorded.
    const auto status = c.Read(2);
    EXPECT_EQ(status[0], 1);
    EXPECT_NE(status[1], 0);
    EXPECT_EQ(c.ReadToEnd(), "");
    EXPECT_EQ(proxy.LastUser(), "mallory");
  }
  {
    Client c(proxy.Port());
    c.Send(Bytes{5, 1, 0});  // no authentication only
    // 0xFF means no offered method is acceptable; the proxy then closes without further bytes.
    EXPECT_EQ(c.Read(2), (Bytes{5, 0xFF}));
    EXPECT_EQ(c.ReadToEnd(), "");
  }
}

TEST(Socks5Proxy, HostileModesAndFailureReplies) {
  {
    // In Garbage mode the proxy answers the greeting with kGarbage instead of a method choice,
    // then closes.
    Socks5Proxy proxy(Socks5Proxy::Mode::Garbage);
    Client c(proxy.Port());
    c.Send(Bytes{5, 1, 0});
    EXPECT_EQ(c.ReadToEnd(), Socks5Proxy::kGarbage);
  }
  {
    Socks5Proxy proxy(Socks5Proxy::Mode::CloseMidHandshake);
    Client c(proxy.Port());
    c.Send(Bytes{5, 1, 0});
    EXPECT_EQ(c.ReadToEnd(), "");
    // A connection dropped during the handshake is still counted.
    EXPECT_EQ(proxy.Connections(), 1);
  }

  EchoServer echo;
  uint16_t closedPort;
  {
    // Binding port 0 lets the system pick a free port; the acceptor is destroyed at the end of the
    // block, so nothing listens there afterwards.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closedPort = a.local_endpoint().port();
  }
  // Expected SOCKS5 reply codes: 2 not allowed by rule set, 5 connection refused, 7 command not
  // supported, 8 address type not supported. The unknown type case stops right after the type
  // byte, so the proxy must answer from the type alone.
  const struct {
    const char* name;
    Socks5Proxy::Mode mode;
    Bytes request;
    uint8_t code;
  } cases[] = {
      {"refuse mode", Socks5Proxy::Mode::Refuse, Cat({{5, 1, 0}, Ipv4(echo.Port())}), 2},
      {"nothing listening", Socks5Proxy::Mode::Forward, Cat({{5, 1, 0}, Ipv4(closedPort)}), 5},
      {"bind command", Socks5Proxy::Mode::Forward, Cat({{5, 2, 0}, Ipv4(echo.Port())}), 7},
      {"unknown address type", Socks5Proxy::Mode::Forward, Bytes{5, 1, 0, 9}, 8},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Socks5Proxy proxy(tc.mode);
    Client c(proxy.Port());
    c.Send(Bytes{5, 1, 0});
    EXPECT_EQ(c.Read(2), (Bytes{5, 0}));
    c.Send(tc.request);
    EXPECT_EQ(ReadConnectReply(c), tc.code);
    // After any failure reply the proxy closes the connection.
    EXPECT_EQ(c.ReadToEnd(), "");
  }
}

// Reads one byte at a time so nothing past the blank line is consumed; any body stays in the
// socket for the next read.
std::string ReadHead(Client& c) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) head += c.ReadText(1);
  return head;
}

TEST(ConnectProxy, TunnelsAndForwardsAbsoluteFormRequests) {
  EchoServer echo;
  ConnectProxy proxy;
  EXPECT_EQ(proxy.Url(), "http://127.0.0.1:" + std::to_string(proxy.Port()));
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  {
    Client c(proxy.Port());
    c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    // The exact comparison proves the 200 reply carries no headers.
    EXPECT_EQ(ReadHead(c), "HTTP/1.1 200 Connection established\r\n\r\n");
    c.ExpectEcho("tunnelled bytes");
    EXPECT_EQ(proxy.LastConnectTarget(), target);
    EXPECT_EQ(proxy.LastProxyAuthorization(), "");
  }
  {
    // The echo server returns the request as it reached it.
    Client c(proxy.Port());
    // An absolute-form request; the echo returns what the proxy forwarded: the request line
    // rewritten to origin form, the two Proxy-* headers removed, Connection: close added, Host,
    // Content-Length and the 4-byte body kept.
    c.Send("PUT http://" + target + "/v2/hosts/7?x=1 HTTP/1.1\r\nHost: " + target +
           "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(ReadHead(c), "PUT /v2/hosts/7?x=1 HTTP/1.1\r\nHost: " + target +
                               "\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadText(4), "body");
    EXPECT_EQ(proxy.LastAbsoluteUrl(), "http://" + target + "/v2/hosts/7?x=1");
    EXPECT_EQ(proxy.LastProxyAuthorization(), "Basic eDp5");
  }
  // One tunnel and one forwarded request: two connections.
  EXPECT_EQ(proxy.Connections(), 2);
}

TEST(ConnectProxy, RequiresCredentialsAndReportsUnreachableTargets) {
  EchoServer echo;
  ConnectProxy proxy(ProxyCredentials{"alice", "s3cret"});
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  const struct {
    const char* name;
    std::string authLine;
    std::string answer;
  } cases[] = {
      {"none", "", "HTTP/1.1 407 "},
      {"wrong", "Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n", "HTTP/1.1 407 "},
      {"right", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(proxy.Port());
    // These CONNECT requests carry no Host header; the only optional header is the case's
    // authorisation line.
    c.Send("CONNECT " + target + " HTTP/1.1\r\n" + tc.authLine + "\r\n");
    const auto head = ReadHead(c);
    EXPECT_TRUE(head.starts_with(tc.answer)) << head;
    if (tc.answer == "HTTP/1.1 200 ") {
      c.ExpectEcho("with credentials");
    } else {
      // A 407 must carry a Basic challenge, and the proxy closes afterwards instead of tunnelling.
      EXPECT_NE(head.find("Proxy-Authenticate: Basic"), std::string::npos);
      EXPECT_EQ(c.ReadToEnd(), "");
    }
  }
  // The cases run in order, so the value recorded last is the one from the final, accepted
  // request.
  EXPECT_EQ(proxy.LastProxyAuthorization(), "Basic YWxpY2U6czNjcmV0");

  uint16_t closedPort;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closedPort = a.local_endpoint().port();
  }
  Client c(proxy.Port());
  c.Send("CONNECT 127.0.0.1:" + std::to_string(closedPort) +
         " HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
  // A CONNECT to a port where nothing listens gets 502 once authorisation passes.
  EXPECT_TRUE(ReadHead(c).starts_with("HTTP/1.1 502 "));
}

TEST(TestProxies, DestructorClosesOpenTunnels) {
  EchoServer echo;
  // This direct connection is opened before either proxy exists and must still work after both are
  // destroyed.
  Client direct(echo.Port());
  // The clients are held outside the block so they outlive both proxies.
  std::unique_ptr<Client> viaSocks, viaConnect;
  {
    Socks5Proxy socks;
    ConnectProxy http;
    viaSocks = std::make_unique<Client>(socks.Port());
    viaSocks->Send(Bytes{5, 1, 0});
    EXPECT_EQ(viaSocks->Read(2), (Bytes{5, 0}));
    viaSocks->Send(Cat({{5, 1, 0}, Ipv4(echo.Port())}));
    EXPECT_EQ(ReadConnectReply(*viaSocks), 0);
    viaSocks->ExpectEcho("open");
    viaConnect = std::make_unique<Client>(http.Port());
    viaConnect->Send("CONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadHead(*viaConnect), "HTTP/1.1 200 Connection established\r\n\r\n");
  }
  // Both proxies were destroyed with tunnels still open; an empty read to end proves each closed
  // its client side.
  EXPECT_EQ(viaSocks->ReadToEnd(), "");
  EXPECT_EQ(viaConnect->ReadToEnd(), "");
  direct.ExpectEcho("the echo server is unaffected");
}

// Dial failures come back as text so the test can compare strings; errors during the write or the
// read throw instead and surface from the future's get.
asio::awaitable<std::string> DialAndEcho(net::DialerPtr dialer, std::string destination) {
  auto r = co_await dialer->Dial("tcp", destination);
  if (r.err) co_return "error: " + r.err.Text();
  std::string text = "hello";
  co_await asio::async_write(r.conn, asio::buffer(text), asio::use_awaitable);
  // Reads exactly as many bytes as "hello" has, since async_read fills the whole buffer.
  std::string back(text.size(), '\0');
  co_await asio::async_read(r.conn, asio::buffer(back), asio::use_awaitable);
  co_return back;
}

// The agent's own SOCKS5 client and the test proxy understand each other.
TEST(Socks5Proxy, SpeaksWithTheAgentsSocks5Client) {
  EchoServer echo;
  const ProxyCredentials creds{"alice", "s3cret"};
  const struct {
    const char* name;
    Socks5Proxy::Mode mode;
    // The expected result is split into a prefix and a suffix because the proxy's port, which
    // varies, sits between them.
    std::string start, end;  // the echo, or the error
  } cases[] = {
      {"forward", Socks5Proxy::Mode::Forward, "hello", "hello"},
      {"garbage", Socks5Proxy::Mode::Garbage, "error: proxy: SOCKS5 proxy at 127.0.0.1:", " has unexpected version 72"},
      {"close", Socks5Proxy::Mode::CloseMidHandshake, "error: proxy: failed to read greeting from SOCKS5 proxy", ""},
      {"refuse", Socks5Proxy::Mode::Refuse, "error: proxy: SOCKS5 proxy at 127.0.0.1:",
       " failed to connect: connection forbidden"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Socks5Proxy proxy(tc.mode, creds);
    // The agent's client dials the proxy with the same credentials, reaching it through a direct
    // dialer.
    auto dialer = net::NewSOCKS5("tcp", "127.0.0.1:" + std::to_string(proxy.Port()),
                                 net::Auth{creds.user, creds.password}, net::Direct());
    asio::io_context io;
    // Each case gets its own io_context; run returns once the coroutine has finished, so get does
    // not block afterwards.
    auto fut = asio::co_spawn(io, DialAndEcho(dialer, "localhost:" + std::to_string(echo.Port())), asio::use_future);
    io.run();
    const auto got = fut.get();
    EXPECT_TRUE(got.starts_with(tc.start) && got.ends_with(tc.end)) << got;
  }
}

}  // namespace
}  // namespace hb::testing
