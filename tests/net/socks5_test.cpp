// The SOCKS5 client against stand-in proxies on loopback that follow a script:
// well-behaved ones that then echo, and hostile ones that answer garbage,
// close mid-handshake or never answer.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "net/proxy.hpp"
#include "net/socks5.hpp"

namespace hb::net {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// One step of a stand-in proxy.
struct Step {
  // Read takes exactly n bytes and Write sends bytes. Close drops the connection. Hang and Echo
  // loop until the client leaves, so any step after them is never reached.
  enum Kind { Read, Write, Close, Hang, Echo } kind;
  size_t n = 0;  // bytes to read
  Bytes bytes;   // bytes to write
};
Step R(size_t n) { return {Step::Read, n, {}}; }
Step W(Bytes b) { return {Step::Write, 0, std::move(b)}; }
Step CloseNow() { return {Step::Close, 0, {}}; }
// Reads until the client goes away, never answering.
Step Hang() { return {Step::Hang, 0, {}}; }
// Sends back whatever arrives until the client goes away.
Step Echo() { return {Step::Echo, 0, {}}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Copies the characters only, with no terminator.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Serves one connection by the script; everything it reads lands in `got`.
asio::awaitable<void> standIn(tcp::acceptor* acc, std::vector<Step> script, Bytes* got) {
  // Serves exactly one connection. The acceptor is closed at once, so no second client is taken.
  // The later close in RunExchange's completion handler only matters when no client ever arrived.
  auto [aerr, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  if (aerr) co_return;
  boost::system::error_code ignored;
  acc->close(ignored);
  std::array<uint8_t, 4096> buf{};
  for (const Step& s : script) {
    switch (s.kind) {
      case Step::Read: {
        Bytes b(s.n);
        auto [ec, n] = co_await asio::async_read(sock, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        // Bytes that arrived before an error are still recorded, so got shows how far a cut-short
        // exchange went.
        got->insert(got->end(), b.begin(), b.begin() + n);
        if (ec) co_return;
        break;
      }
      case Step::Write: {
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(s.bytes), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
        break;
      }
      case Step::Close:
        // Closing makes the client's pending read end with end of file, the "End of file" text the
        // failure cases expect.
        sock.close(ignored);
        co_return;
      case Step::Hang:
      // Hang falls through into Echo's loop and differs only in not writing back.
      case Step::Echo:
        // The loop ends only when a read fails, which happens when the client's socket goes away
        // or the io_context stops.
        for (;;) {
          auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          got->insert(got->end(), buf.begin(), buf.begin() + n);
          if (s.kind == Step::Echo) {
            auto [werr, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
            (void)w;
            if (werr) co_return;
          }
        }
    }
  }
}

struct ClientResult {
  std::string err;
  std::string echoed;
};

// Dials, then sends `payload` and reads back as many bytes.
asio::awaitable<ClientResult> client(DialerPtr d, std::string network, std::string dest, std::string payload) {
  DialResult r = co_await d->Dial(network, dest);
  // Dial errors come back as their text.
  if (r.err) co_return ClientResult{r.err.Text(), ""};
  // A dial that reports success must hand over an open socket.
  if (!r.conn.is_open()) co_return ClientResult{"dial returned a closed socket", ""};
  // With no payload the run ends right after the dial.
  if (payload.empty()) co_return ClientResult{};
  auto [werr, w] = co_await asio::async_write(r.conn, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  (void)w;
  if (werr) co_return ClientResult{"write: " + werr.message(), ""};
  // Reads exactly as many bytes as were sent, which is what an Echo step returns.
  std::string back(payload.size(), '\0');
  auto [rerr, n] = co_await asio::async_read(r.conn, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
  // On a read error the bytes that did arrive are kept.
  if (rerr) co_return ClientResult{"read: " + rerr.message(), back.substr(0, n)};
  co_return ClientResult{"", back};
}

// finished is set only in the client's completion handler. false means run_for hit its limit
// first.
struct Outcome {
  bool finished = false;
  std::string err;
  std::string echoed;
  Bytes got;         // what the stand-in proxy received
  std::string addr;  // the stand-in's "host:port"
};

// The defaults fit the common case: no credentials, over "tcp", to the destination encoded in
// kConnect127_8080.
struct Exchange {
  std::optional<Auth> auth = std::nullopt;
  std::string dest = "127.0.0.1:8080";
  std::vector<Step> script = {};
  std::string payload = "";
  std::string network = "tcp";
  // When set, the dial is cancelled after this long: the bound for a proxy
  // that never answers.
  std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt;
  // Builds the dialer from the stand-in's address; a plain SOCKS5 dialer
  // when unset. "ADDR" in `dest` stands for the stand-in's address.
  std::function<DialerPtr(const std::string&)> make = nullptr;
};

Outcome RunExchange(const Exchange& x) {
  Outcome out;
  asio::io_context io(1);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  out.addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  DialerPtr dialer = x.make ? x.make(out.addr) : NewSOCKS5("tcp", out.addr, x.auth, Direct());
  std::string dest = x.dest;
  // Only the first "ADDR" is replaced.
  if (auto i = dest.find("ADDR"); i != std::string::npos) dest.replace(i, 4, out.addr);

  std::exception_ptr serverFailure;
  asio::co_spawn(io, standIn(&acc, x.script, &out.got), [&](std::exception_ptr e) { serverFailure = e; });

  // The signal's slot is bound to the client's completion handler. Emitting terminal cancellation
  // reaches whatever operation the dial is waiting on, which the cancel tests see as "Operation
  // canceled".
  asio::cancellation_signal cancel;
  asio::steady_timer timer(io);
  if (x.cancelAfter) {
    timer.expires_after(*x.cancelAfter);
    // The wait completes with an error when the client finishes first and cancels the timer, so no
    // cancellation is emitted after the client is done.
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
  }
  asio::co_spawn(io, client(dialer, x.network, dest, x.payload),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ClientResult r) {
                   out.finished = true;
                   if (e) {
                     out.err = "client threw";
                   } else {
                     out.err = r.err;
                     out.echoed = r.echoed;
                   }
                   boost::system::error_code ignored;
                   acc.close(ignored);  // a stand-in still waiting for a connection gives up
                   timer.cancel();
                 }));
  // A safety net only: a correct run ends as soon as both sides are done.
  io.run_for(20s);
  if (serverFailure) out.err += " (stand-in threw)";
  return out;
}

// Applies the same "ADDR" substitution to an expected message.
std::string WithAddr(std::string text, const std::string& addr) {
  const std::string mark = "ADDR";
  if (auto i = text.find(mark); i != std::string::npos) text.replace(i, mark.size(), addr);
  return text;
}

// Each constant's length matches the script step that reads or writes it: R(3) for the greeting
// and R(10) for the connect request.
const Bytes kGreetingNoAuth = {5, 1, 0};
const Bytes kConnect127_8080 = {5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90};
const Bytes kReplyOK = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

// The whole success path. got must be exactly the greeting, the connect request and the payload in
// that order, so the client sends no extra bytes.
TEST(Socks5, HandshakeWithoutAuthThenEcho) {
  Outcome o = RunExchange({.script = {R(3), W({5, 0}), R(10), W(kReplyOK), Echo()}, .payload = "hello"});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.echoed, "hello");
  EXPECT_EQ(o.got, Cat({kGreetingNoAuth, kConnect127_8080, Str("hello")}));
}

// Credentials make the greeting four bytes long and add a separate exchange of length-prefixed
// user and password. The destination name is sent as a name, not resolved by the client.
TEST(Socks5, HandshakeWithPasswordThenEcho) {
  const Bytes greeting = {5, 2, 0, 2};
  const Bytes authReq = Cat({{1, 5}, Str("alice"), {6}, Str("s3cret")});
  const Bytes connect = Cat({{5, 1, 0, 3, 11}, Str("example.com"), {0x01, 0xbb}});
  // A bound address given as a name must be read past too.
  const Bytes reply = Cat({{5, 0, 0, 3, 4}, Str("abcd"), {0, 80}});
  Outcome o = RunExchange({.auth = Auth{"alice", "s3cret"},
                   .dest = "example.com:443",
                   .script = {R(4), W({5, 2}), R(authReq.size()), W({1, 0}), R(connect.size()), W(reply), Echo()},
                   .payload = "ping through proxy"});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.echoed, "ping through proxy");
  EXPECT_EQ(o.got, Cat({greeting, authReq, connect, Str("ping through proxy")}));
}

// An IPv4 literal and its IPv4-mapped IPv6 form produce the same request. An IPv6 literal carries
// 16 address bytes. A name is sent as given, case kept, and "+80" is accepted as a port. 255
// characters is the longest name, since its length is one byte.
TEST(Socks5, ConnectRequestByDestinationKind) {
  Bytes v6loop(16, 0);
  v6loop[15] = 1;
  const std::string name255(255, 'n');
  struct Case {
    std::string dest;
    Bytes request;
  } cases[] = {
      {"10.1.2.3:1", {5, 1, 0, 1, 10, 1, 2, 3, 0, 1}},
      {"[::ffff:10.1.2.3]:65535", {5, 1, 0, 1, 10, 1, 2, 3, 0xff, 0xff}},
      {"[::1]:80", Cat({{5, 1, 0, 4}, v6loop, {0, 80}})},
      {"db1:+80", Cat({{5, 1, 0, 3, 3}, Str("db1"), {0, 80}})},
      {"DB1.Corp:256", Cat({{5, 1, 0, 3, 8}, Str("DB1.Corp"), {1, 0}})},
      {name255 + ":9", Cat({{5, 1, 0, 3, 255}, Str(name255), {0, 9}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    // The reply carries a 16-byte bound address, so the client must also read past IPv6-form
    // replies before the echo.
    const Bytes reply6 = Cat({{5, 0, 0, 4}, Bytes(16, 0), {0, 0}});
    Outcome o = RunExchange({.dest = c.dest,
                     .script = {R(3), W({5, 0}), R(c.request.size()), W(reply6), Echo()},
                     .payload = "x"});
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.echoed, "x");
    EXPECT_EQ(o.got, Cat({kGreetingNoAuth, c.request, Str("x")}));
  }
}

TEST(Socks5, PasswordMethodChosenThoughNotOffered) {
  // Empty credentials, and a user name too long to offer: the proxy's choice
  // is answered with what is configured (lengths are single bytes).
  struct Case {
    std::optional<Auth> auth;
    Bytes authReq;
  } cases[] = {
      {std::nullopt, {1, 0, 0}},
      {Auth{std::string(256, 'u'), "pw"}, Cat({{1, 0}, Bytes(256, 'u'), {2}, Str("pw")})},
      {Auth{"", "pw"}, Cat({{1, 0, 2}, Str("pw")})},
  };
  for (const Case& c : cases) {
    Outcome o = RunExchange({.auth = c.auth,
                     .script = {R(3), W({5, 2}), R(c.authReq.size()), W({7, 0}), R(10), W(kReplyOK), Echo()},
                     .payload = "ok"});
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.got, Cat({kGreetingNoAuth, c.authReq, kConnect127_8080, Str("ok")}));
  }
}

TEST(Socks5, CredentialsOfferedOnlyWhenTheyFit) {
  struct Case {
    std::optional<Auth> auth;
    Bytes greeting;
  } cases[] = {
      {Auth{"u", ""}, {5, 2, 0, 2}},
      {Auth{std::string(255, 'u'), std::string(255, 'p')}, {5, 2, 0, 2}},
      {Auth{std::string(256, 'u'), ""}, {5, 1, 0}},
      {Auth{"u", std::string(256, 'p')}, {5, 1, 0}},
      {Auth{"", "p"}, {5, 1, 0}},
  };
  for (const Case& c : cases) {
    Outcome o = RunExchange({.auth = c.auth, .script = {R(c.greeting.size()), W({5, 255}), Hang()}});
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.err, WithAddr("proxy: SOCKS5 proxy at ADDR requires authentication", o.addr));
    EXPECT_EQ(o.got, c.greeting);
  }
}

struct FailureCase {
  std::string name;
  std::vector<Step> script;
  std::string want;  // "ADDR" stands for the stand-in's address
  std::optional<Auth> auth = std::nullopt;
  std::string dest = "127.0.0.1:8080";
  std::string network = "tcp";
};

// The first cases fail on the dial's own arguments: a network other than TCP, or a port that is
// missing, named, empty or outside 1..65535. "-1" counts as out of range, not as a parse failure.
// The rest cut the handshake at different reads, and each message names the read that failed.
std::vector<FailureCase> FailureCases() {
  const std::string eof = "End of file";
  std::vector<FailureCase> cs = {
      {"network udp", {Hang()}, "proxy: no support for SOCKS5 proxy connections of type udp", {}, "127.0.0.1:1", "udp"},
      {"destination without port", {Hang()}, "address example.com: missing port in address", {}, "example.com"},
      {"port by name", {Hang()}, "proxy: failed to parse port number: http", {}, "example.com:http"},
      {"empty port", {Hang()}, "proxy: failed to parse port number: ", {}, "example.com:"},
      {"port 0", {Hang()}, "proxy: port number out of range: 0", {}, "example.com:0"},
      {"port 65536", {Hang()}, "proxy: port number out of range: 65536", {}, "example.com:65536"},
      {"negative port", {Hang()}, "proxy: port number out of range: -1", {}, "example.com:-1"},
      {"closed before greeting reply", {R(3), CloseNow()}, "proxy: failed to read greeting from SOCKS5 proxy at ADDR: " + eof},
      {"half a greeting reply", {R(3), W({5}), CloseNow()}, "proxy: failed to read greeting from SOCKS5 proxy at ADDR: " + eof},
      {"version 4", {R(3), W({4, 0}), Hang()}, "proxy: SOCKS5 proxy at ADDR has unexpected version 4"},
      {"HTTP answer", {R(3), W(Str("HTTP/1.1 400 Bad Request\r\n\r\n")), Hang()},
       "proxy: SOCKS5 proxy at ADDR has unexpected version 72"},
      {"no acceptable method", {R(3), W({5, 255}), Hang()}, "proxy: SOCKS5 proxy at ADDR requires authentication"},
      {"password rejected", {R(4), W({5, 2}), R(10), W({1, 1}), Hang()},
       "proxy: SOCKS5 proxy at ADDR rejected username/password", Auth{"bob", "pass"}},
      {"closed before auth reply", {R(4), W({5, 2}), R(10), CloseNow()},
       "proxy: failed to read authentication reply from SOCKS5 proxy at ADDR: " + eof, Auth{"bob", "pass"}},
      {"hostname too long", {R(3), W({5, 0}), Hang()},
       "proxy: destination hostname too long: " + std::string(256, 'h'), {}, std::string(256, 'h') + ":80"},
      {"closed before connect reply", {R(3), W({5, 0}), R(10), CloseNow()},
       "proxy: failed to read connect reply from SOCKS5 proxy at ADDR: " + eof},
      {"short connect reply", {R(3), W({5, 0}), R(10), W({5, 0, 0}), CloseNow()},
       "proxy: failed to read connect reply from SOCKS5 proxy at ADDR: " + eof},
      {"unknown address type", {R(3), W({5, 0}), R(10), W({5, 0, 0, 7, 1, 2, 3, 4, 0, 0}), Hang()},
       "proxy: got unknown address type 7 from SOCKS5 proxy at ADDR"},
      {"no domain length", {R(3), W({5, 0}), R(10), W({5, 0, 0, 3}), CloseNow()},
       "proxy: failed to read domain length from SOCKS5 proxy at ADDR: " + eof},
      {"short domain", {R(3), W({5, 0}), R(10), W({5, 0, 0, 3, 9, 'a', 'b'}), CloseNow()},
       "proxy: failed to read address from SOCKS5 proxy at ADDR: " + eof},
      {"short IPv4 address", {R(3), W({5, 0}), R(10), W({5, 0, 0, 1, 1, 2}), CloseNow()},
       "proxy: failed to read address from SOCKS5 proxy at ADDR: " + eof},
      {"short IPv6 address", {R(3), W({5, 0}), R(10), W({5, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8}), CloseNow()},
       "proxy: failed to read address from SOCKS5 proxy at ADDR: " + eof},
      {"no port", {R(3), W({5, 0}), R(10), W({5, 0, 0, 1, 1, 2, 3, 4, 0}), CloseNow()},
       "proxy: failed to read port from SOCKS5 proxy at ADDR: " + eof},
  };
  // Indexed by code minus one for codes 1 to 9. Code 9 and the 255 case below both give "unknown
  // error".
  const char* texts[] = {"general failure",    "connection forbidden", "network unreachable",
                         "host unreachable",   "connection refused",   "TTL expired",
                         "command not supported", "address type not supported", "unknown error"};
  // Each case sends a complete reply, so the failure comes from the code rather than a short read.
  for (int code = 1; code <= 9; ++code) {
    cs.push_back({"reply code " + std::to_string(code),
                  {R(3), W({5, 0}), R(10), W({5, static_cast<uint8_t>(code), 0, 1, 0, 0, 0, 0, 0, 0}), Hang()},
                  std::string("proxy: SOCKS5 proxy at ADDR failed to connect: ") + texts[code - 1]});
  }
  cs.push_back({"reply code 255", {R(3), W({5, 0}), R(10), W({5, 255, 0, 1}), Hang()},
                "proxy: SOCKS5 proxy at ADDR failed to connect: unknown error"});
  return cs;
}

TEST(Socks5, FailuresEndInTheirMessage) {
  // Each case must finish within the run and end in exactly its message. The payload is never
  // reached.
  for (const FailureCase& c : FailureCases()) {
    SCOPED_TRACE(c.name);
    Outcome o = RunExchange({.auth = c.auth, .dest = c.dest, .script = c.script, .payload = "x", .network = c.network});
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.err, WithAddr(c.want, o.addr));
  }
}

TEST(Socks5, ProxyThatNeverAnswersEndsWhenTheCallerCancels) {
  Outcome o = RunExchange({.script = {R(3), Hang()}, .payload = "x", .cancelAfter = 100ms});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.err, WithAddr("proxy: failed to read greeting from SOCKS5 proxy at ADDR: Operation canceled", o.addr));
  EXPECT_EQ(o.got, kGreetingNoAuth);
}

TEST(Socks5, ProxyThatStallsAfterConnectEndsWhenTheCallerCancels) {
  // Only two bytes of a connect reply arrive, so the cancellation lands while the client waits for
  // the rest of that reply.
  Outcome o = RunExchange({.script = {R(3), W({5, 0}), R(10), W({5, 0}), Hang()}, .payload = "x", .cancelAfter = 100ms});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.err, WithAddr("proxy: failed to read connect reply from SOCKS5 proxy at ADDR: Operation canceled", o.addr));
}

TEST(DirectDialer, ConnectsByNetwork) {
  struct Case {
    std::string network, want;
  } cases[] = {
      {"tcp", ""},
      {"tcp4", ""},
      {"tcp6", "dial tcp6 ADDR: no suitable address found"},
      {"udp", "dial udp: unknown network udp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    Outcome o = RunExchange({.dest = "ADDR",
                             .script = {Echo()},
                             .payload = "direct",
                             .network = c.network,
                             .make = [](const std::string&) { return Direct(); }});
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.err, WithAddr(c.want, o.addr));
    if (c.want.empty()) {
      EXPECT_EQ(o.echoed, "direct");
    }
  }
}

// The map is taken by value, so the lambda's reference points at a parameter that lives through
// the FromEnvironment call.
DialerPtr fromEnv(std::map<std::string, std::string> env) {
  return FromEnvironment([&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

// The destination does not match NO_PROXY, so the dial goes through the proxy named in
// SOCKS_SERVER. The credentials from its URL are offered and used, and the name is sent
// unresolved.
TEST(FromEnvironment, DialsThroughTheNamedProxyUnlessBypassed) {
  const Bytes authReq = Cat({{1, 1}, Str("u"), {2}, Str("pw")});
  const Bytes connect = Cat({{5, 1, 0, 3, 11}, Str("svc.example"), {0, 80}});
  Outcome o = RunExchange({.dest = "svc.example:80",
                           .script = {R(4), W({5, 2}), R(authReq.size()), W({1, 0}), R(connect.size()),
                                      W(kReplyOK), Echo()},
                           .payload = "via env",
                           .make = [](const std::string& addr) {
                             return fromEnv({{"SOCKS_SERVER", "socks5://u:pw@" + addr},
                                             {"NO_PROXY", "*.internal, 127.0.0.1"}});
                           }});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.echoed, "via env");
  EXPECT_EQ(o.got, Cat({{5, 2, 0, 2}, authReq, connect, Str("via env")}));

  // 127.0.0.1 is bypassed: the stand-in is reached directly and only echoes.
  o = RunExchange({.dest = "ADDR",
                   .script = {Echo()},
                   .payload = "bypassed",
                   .make = [](const std::string&) {
                     return fromEnv({{"SOCKS_SERVER", "192.0.2.1:1"}, {"no_proxy", "*.internal, 127.0.0.1"}});
                   }});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.echoed, "bypassed");
  EXPECT_EQ(o.got, Str("bypassed"));
}

// Same as the other dialErr, with the network fixed to "tcp".
asio::awaitable<std::string> dialErr(DialerPtr d, std::string dest) {
  DialResult r = co_await d->Dial("tcp", dest);
  co_return r.err.Text();
}

TEST(Socks5, UnreachableProxyGivesTheForwardDialersError) {
  asio::io_context io(1);
  unsigned short port;
  {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acc.local_endpoint().port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto fut = asio::co_spawn(io, dialErr(NewSOCKS5("tcp", addr, std::nullopt, Direct()), "example.com:80"),
                            asio::use_future);
  io.run_for(20s);
  // wait_for(0s) checks readiness without blocking, so a dial that never ends fails here instead
  // of blocking in get.
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  // The forward dialer's error comes back as it is, without the "proxy:" prefix.
  EXPECT_EQ(fut.get(), "dial tcp " + addr + ": Connection refused");
}

}  // namespace
}  // namespace hb::net
