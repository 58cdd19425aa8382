#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <boost/url/parse.hpp>

#include "common/gzip.hpp"
#include "log/log.hpp"
#include "net/http.hpp"
#include "net/proxy.hpp"
#include "net/text.hpp"
#include "runtime/task.hpp"
#include "scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "test_certs.hpp"
#include "test_proxies.hpp"

namespace hb::net::http {
namespace {

namespace asio = boost::asio;
using testing::ScriptedServer;

asio::awaitable<std::vector<Result>> roundTrips(Transport* t, std::vector<Request> reqs) {
  std::vector<Result> out;
  for (auto& req : reqs) {
    Result r = co_await t->RoundTrip(req);
    out.push_back(std::move(r));
  }
  // Idle connections keep timers on the loop: let it run dry.
  t->CloseIdleConnections();
  co_return out;
}

Result fetch(Transport& t, Request req) {
  std::vector<Request> one{std::move(req)};
  return RunToCompletion(roundTrips(&t, std::move(one)))[0];
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

std::string lowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(HttpTransport, SendsTheRequestAndParsesTheResponse) {
  ScriptedServer server([](const std::string&, const std::string&) {
    return ScriptedServer::Reply{ScriptedServer::Response(404, "Not Found", "{\"e\":1}", "x-hb-meta-region: eu\r\n")};
  });
  Transport t({});
  Request req;
  req.method = "PUT";
  req.url = server.Url("/v2/hosts/7/variables?a=b%20c");
  req.headers.Set("Content-Type", "application/json");
  req.body = "{\"k\":\"v\"}";
  Result r = fetch(t, req);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 404);
  EXPECT_EQ(r.response->status, "404 Not Found");
  EXPECT_EQ(r.response->proto, "HTTP/1.1");
  EXPECT_EQ(r.response->body, "{\"e\":1}");
  EXPECT_EQ(r.response->contentLength, 7);
  EXPECT_EQ(r.response->headers.Get("X-Hb-Meta-Region"), "eu");
  EXPECT_EQ(r.response->headers.All()[1].name, "X-Hb-Meta-Region");  // canonical form

  ASSERT_EQ(server.Heads().size(), 1u);
  const std::string head = server.Heads()[0];
  EXPECT_EQ(head.rfind("PUT /v2/hosts/7/variables?a=b%20c HTTP/1.1\r\n", 0), 0u) << head;
  const std::string lower = lowerText(head);
  EXPECT_NE(lower.find("host: 127.0.0.1:" + std::to_string(server.Port())), std::string::npos) << head;
  EXPECT_NE(lower.find("accept-encoding: gzip"), std::string::npos) << head;
  EXPECT_NE(lower.find("content-length: 9"), std::string::npos) << head;
  EXPECT_EQ(server.Bodies()[0], "{\"k\":\"v\"}");
}

TEST(HttpTransport, DecodesGzipItAskedForAndPassesOtherEncodingsThrough) {
  const std::string packed = common::Gzip("{\"hello\":\"world\"}").first;
  ScriptedServer server([&](const std::string&, const std::string&) {
    return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", packed, "Content-Encoding: gzip\r\n")};
  });
  Transport t({});
  Result r = fetch(t, get(server.Url("/a")));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response->body, "{\"hello\":\"world\"}");
  EXPECT_TRUE(r.response->uncompressed);
  EXPECT_EQ(r.response->contentLength, -1);
  EXPECT_FALSE(r.response->headers.Has("Content-Encoding"));

  // A caller that asks for an encoding itself gets the bytes as they came.
  Request raw = get(server.Url("/b"));
  raw.headers.Set("Accept-Encoding", "gzip");
  Result r2 = fetch(t, raw);
  ASSERT_FALSE(r2.err) << r2.err.Text();
  EXPECT_EQ(r2.response->body, packed);
  EXPECT_FALSE(r2.response->uncompressed);
}

TEST(HttpTransport, KeepsConnectionsAliveAndReplacesStaleOnes) {
  int answered = 0;
  ScriptedServer server([&](const std::string&, const std::string&) {
    ++answered;
    // The third answer closes the connection, as servers do at their idle limit.
    return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", "ok"), answered == 3};
  });
  Transport t({});
  std::vector<Request> reqs(5, get(server.Url("/ping")));
  std::vector<Result> results = RunToCompletion(roundTrips(&t, reqs));
  for (const Result& r : results) {
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response->body, "ok");
  }
  EXPECT_EQ(server.Accepts(), 2);
}

// A server that gives up on a kept-alive connection while the second request
// is on it. It may have acted on that request already, so only GET and HEAD
// are sent again; a POST, PUT or DELETE arrives exactly once and the caller
// gets the error.
TEST(HttpTransport, ResendsOnlyGetAndHeadWhenAPooledConnectionDropsARequest) {
  struct Case {
    const char* method;
    bool resent;
  } cases[] = {{"GET", true}, {"HEAD", true}, {"POST", false}, {"PUT", false}, {"DELETE", false}};
  for (const Case& c : cases) {
    int answered = 0;
    ScriptedServer server([&](const std::string&, const std::string&) {
      // The second request is read whole, then the connection closes unanswered.
      ++answered;
      return ScriptedServer::Reply{answered == 2 ? "" : ScriptedServer::Response(200, "OK", ""), answered == 2};
    });
    Transport t({});
    Request act = get(server.Url("/act"));
    act.method = c.method;
    if (!c.resent) act.body = "{\"event\":1}";
    std::vector<Request> reqs{get(server.Url("/warm")), act};
    std::vector<Result> results = RunToCompletion(roundTrips(&t, reqs));
    ASSERT_FALSE(results[0].err) << c.method << ": " << results[0].err.Text();
    int arrivals = 0;
    for (const std::string& head : server.Heads()) arrivals += head.starts_with(std::string(c.method) + " /act ");
    if (c.resent) {
      EXPECT_FALSE(results[1].err) << c.method << ": " << results[1].err.Text();
      EXPECT_EQ(arrivals, 2) << c.method;
      EXPECT_EQ(server.Accepts(), 2) << c.method;
    } else {
      ASSERT_TRUE(results[1].err) << c.method;
      EXPECT_EQ(results[1].err.Text(), "server closed the connection before sending a response") << c.method;
      EXPECT_FALSE(results[1].response) << c.method;
      EXPECT_EQ(arrivals, 1) << c.method;
      EXPECT_EQ(server.Accepts(), 1) << c.method;
    }
  }
}

// The same server closing the connection while the upload is still being
// written: part of the request left, so it is not sent again either.
TEST(HttpTransport, DoesNotResendAPartlyWrittenUpload) {
  std::atomic<int> heads{0};
  ScriptedServer server([](const std::string&, const std::string&) {
    return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", "")};
  }, nullptr, [&](const std::string&) {
    // The second head is the upload's: close without reading its body.
    return ScriptedServer::BeforeBody{std::chrono::milliseconds(0), ++heads == 2};
  });
  Transport t({});
  Request upload = get(server.Url("/upload"));
  upload.method = "POST";
  upload.body = std::string(8 << 20, 'u');  // more than the socket buffers hold
  std::vector<Request> reqs{get(server.Url("/warm")), upload};
  std::vector<Result> results = RunToCompletion(roundTrips(&t, reqs));
  ASSERT_FALSE(results[0].err) << results[0].err.Text();
  ASSERT_TRUE(results[1].err);
  EXPECT_EQ(results[1].err.Text().rfind("write: ", 0), 0u) << results[1].err.Text();
  EXPECT_EQ(heads, 2);
  EXPECT_EQ(server.Accepts(), 1);
}

asio::awaitable<void> fetchInto(Transport* t, Request req, Result* out) {
  *out = co_await t->RoundTrip(std::move(req));
}

asio::awaitable<void> concurrently(Transport* t, std::string url, std::vector<Result>* results) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<void>> done;
  for (size_t i = 0; i < results->size(); ++i) {
    done.push_back(asio::co_spawn(ex, fetchInto(t, get(url + std::to_string(i)), &(*results)[i]), asio::use_future));
  }
  // Wait on the loop for all of them: poll with short sleeps.
  for (auto& f : done) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer timer(ex, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

TEST(HttpTransport, ServesRequestsInFlightAtOnceAndBoundsItsPool) {
  ScriptedServer server([](const std::string& head, const std::string&) {
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", path)};
  });
  Transport t({});
  std::vector<Result> results(6);
  RunToCompletion([](Transport* tr, std::string url, std::vector<Result>* out) -> asio::awaitable<void> {
    co_await concurrently(tr, url, out);
    EXPECT_EQ(tr->IdleConnections(), 2u);  // the rest were closed, not pooled
    tr->CloseIdleConnections();
  }(&t, server.Url("/n"), &results));
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i].err) << results[i].err.Text();
    EXPECT_EQ(results[i].response->body, "/n" + std::to_string(i));
  }
  EXPECT_EQ(server.Accepts(), 6);
}

TEST(HttpTransport, BrokenResponsesAreErrors) {
  const std::string packed = common::Gzip(std::string(1000, 'x')).first;
  struct Case {
    const char* name;
    ScriptedServer::Reply reply;
    const char* error;
  } cases[] = {
      {"body shorter than its length", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true}, "unexpected EOF"},
      {"truncated chunked body", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", true}, "unexpected EOF"},
      {"invalid gzip", {ScriptedServer::Response(200, "OK", "not gzip at all", "Content-Encoding: gzip\r\n")}, "gzip:"},
      {"truncated gzip",
       {ScriptedServer::Response(200, "OK", packed.substr(0, packed.size() - 12), "Content-Encoding: gzip\r\n")},
       "gzip: unexpected EOF"},
      {"garbage status line", {"SSH-2.0-OpenSSH_9.2\r\n\r\n", true}, "reading response header"},
      {"closed without answering", {"", true}, "server closed the connection before sending a response"},
      {"announced huge body", {"HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\nxx", true},
       "response body larger than 16777216 bytes"},
      {"header too long",
       {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\nContent-Length: 0\r\n\r\n", true},
       "reading response header"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string&, const std::string&) { return c.reply; });
    Transport t({});
    Result r = fetch(t, get(server.Url("/x")));
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << c.name << ": " << r.err.Text();
    EXPECT_FALSE(r.response) << c.name;
  }
}

TEST(HttpTransport, BodiesBeyondTheCapAreRefusedEvenWhenStreamed) {
  // 20 MiB of chunks, sent without a length.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, 'z');
  for (int i = 0; i < 20; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  // And a gzip bomb: a small body that inflates past the cap.
  const std::string bomb = common::Gzip(std::string(kMaxResponseBody + 1, '\0')).first;
  ASSERT_LT(bomb.size(), 100000u);
  for (const std::string& reply : {chunked, ScriptedServer::Response(200, "OK", bomb, "Content-Encoding: gzip\r\n")}) {
    ScriptedServer server([&](const std::string&, const std::string&) { return ScriptedServer::Reply{reply, true}; });
    Transport t({});
    Result r = fetch(t, get(server.Url("/big")));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("larger than 16777216 bytes"), std::string::npos) << r.err.Text();
  }
}

TEST(HttpTransport, SilentServersHitTheResponseHeaderTimeout) {
  ScriptedServer server([](const std::string&, const std::string&) { return ScriptedServer::Reply{"", false, true}; });
  Transport::Options o;
  o.timeouts.responseHeader = std::chrono::milliseconds(200);
  Transport t(o);
  Result r = fetch(t, get(server.Url("/slow")));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "timeout awaiting response headers");
}

// Dials directly with a small send buffer: an upload to a server that stops
// reading stalls after a few kilobytes, and once the write completes little
// is left in flight.
class SmallSendBufferDialer : public Dialer {
 public:
  asio::awaitable<DialResult> Dial(std::string network, std::string address) override {
    DialResult r = co_await direct_.Dial(std::move(network), std::move(address));
    boost::system::error_code ignored;
    if (!r.err) r.conn.set_option(asio::socket_base::send_buffer_size(16 << 10), ignored);
    co_return r;
  }

 private:
  DirectDialer direct_;
};

// The wait for the response header starts once the request is out: an upload
// that takes longer than that wait still gets its answer.
TEST(HttpTransport, ResponseHeaderTimeoutStartsAfterTheUpload) {
  ScriptedServer server([](const std::string&, const std::string& body) {
    return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", std::to_string(body.size()))};
  }, nullptr, [](const std::string&) {
    // A slow reader: the upload stalls this long with the socket buffers full.
    return ScriptedServer::BeforeBody{std::chrono::milliseconds(1500), false};
  });
  Transport::Options o;
  o.timeouts.responseHeader = std::chrono::milliseconds(500);
  o.dialer = std::make_shared<SmallSendBufferDialer>();
  Transport t(o);
  Request upload = get(server.Url("/upload"));
  upload.method = "POST";
  upload.body = std::string(4 << 20, 'u');  // far more than the socket buffers hold
  Result r = fetch(t, upload);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response->body, std::to_string(4 << 20));
}

TEST(HttpTransport, ServersThatStallTheTlsHandshakeTimeOut) {
  // A plain server waiting for an HTTP head never answers a ClientHello.
  ScriptedServer server([](const std::string&, const std::string&) { return ScriptedServer::Reply{"", false, true}; });
  Transport::Options o;
  o.timeouts.tlsHandshake = std::chrono::milliseconds(200);
  Transport t(o);
  Result r = fetch(t, get("https://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "tls: handshake timeout");
}

TEST(HttpClient, OverallTimeoutCancelsTheRequestWithTwoWarnings) {
  ScriptedServer server([](const std::string&, const std::string&) { return ScriptedServer::Reply{"", false, true}; });
  std::vector<std::string> lines;
  log::UseOutput([&](std::string_view line) { lines.emplace_back(line); });
  auto t = std::make_shared<Transport>(Transport::Options{});
  Client client(t, std::chrono::milliseconds(150));
  Request req = get(server.Url("/v2/hosts/1/agents/x/config?a=1"));
  Result r = RunToCompletion([](Client* c, Request q) -> asio::awaitable<Result> {
    Result res = co_await c->Do(std::move(q));
    co_return res;
  }(&client, req));
  log::UseStderr();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "Get \"" + req.url +
                              "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Cancelling request with uri \"/v2/hosts/1/agents/x/config?a=1\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Request with uri \"/v2/hosts/1/agents/x/config?a=1\" successfully cancelled after "),
            std::string::npos)
      << lines[1];
}

TEST(HttpClient, RedirectsGoToThePolicyAndAreNotFollowed) {
  ScriptedServer server([](const std::string&, const std::string&) {
    return ScriptedServer::Reply{ScriptedServer::Response(302, "Found", "", "Location: http://elsewhere/\r\n")};
  });
  auto t = std::make_shared<Transport>(Transport::Options{});
  Client client(t, std::chrono::seconds(5),
                [](const Request&, const Response&) { return Error("refusing redirects"); });
  Request req = get(server.Url("/old"));
  req.method = "POST";
  Result r = RunToCompletion([](Client* c, Request q, Transport* tr) -> asio::awaitable<Result> {
    Result res = co_await c->Do(std::move(q));
    tr->CloseIdleConnections();
    co_return res;
  }(&client, req, t.get()));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 302);
  EXPECT_EQ(r.err.Text(), "Post \"http://elsewhere/\": refusing redirects");
  EXPECT_EQ(server.Accepts(), 1);

  // A failure is wrapped with the method and URL.
  Request bad = get("http://127.0.0.1:1/nothing");
  Result r2 = RunToCompletion([](Client* c, Request q) -> asio::awaitable<Result> {
    Result res = co_await c->Do(std::move(q));
    co_return res;
  }(&client, bad));
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(r2.err.Text().rfind("Get \"http://127.0.0.1:1/nothing\": dial tcp 127.0.0.1:1: ", 0), 0u) << r2.err.Text();
}

// Puts TLS in front of a plain TCP service (here an HTTP proxy): decrypts
// what arrives and relays it both ways.
class TlsFront {
 public:
  TlsFront(std::shared_ptr<asio::ssl::context> tls, unsigned short backendPort)
      : tls_(std::move(tls)), backend_(backendPort), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, acceptLoop(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront() {
    io_.stop();
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = asio::ip::tcp;
  using TlsSocket = asio::ssl::stream<tcp::socket>;

  static asio::awaitable<void> acceptLoop(TlsFront* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(self->io_, serve(self, std::move(sock)), asio::detached);
    }
  }

  template <class From, class To>
  static asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to) {
    char buf[16384];
    for (;;) {
      auto [rerr, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rerr) break;
      auto [werr, m] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (werr) break;
    }
    // Either side ending ends both.
    closeSocket(*from);
    closeSocket(*to);
  }
  static void closeSocket(TlsSocket& s) {
    boost::system::error_code ignored;
    s.next_layer().close(ignored);
  }
  static void closeSocket(tcp::socket& s) {
    boost::system::error_code ignored;
    s.close(ignored);
  }

  static asio::awaitable<void> serve(TlsFront* self, tcp::socket sock) {
    auto front = std::make_shared<TlsSocket>(std::move(sock), *self->tls_);
    auto [hec] = co_await front->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto back = std::make_shared<tcp::socket>(self->io_);
    auto [cec] = co_await back->async_connect({asio::ip::make_address("127.0.0.1"), self->backend_},
                                               asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    asio::co_spawn(self->io_, pump(front, back), asio::detached);
    asio::co_spawn(self->io_, pump(back, front), asio::detached);
  }

  std::shared_ptr<asio::ssl::context> tls_;
  unsigned short backend_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeAuthority("hb test authority");
    caFile_ = dir_.File("ca.pem");
    std::ofstream(caFile_) << ca_.certPem;
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::shared_ptr<asio::ssl::context> serverContext(const testing::KeyCert& kc) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(kc.certPem));
    ctx->use_private_key(asio::buffer(kc.keyPem), asio::ssl::context::pem);
    return ctx;
  }

  testing::KeyCert ca_;
  testing::TempDir dir_{"hb-tls"};
  std::string caFile_;
};

TEST_F(HttpTls, VerifiesChainAndNameUnlessChecksAreOff) {
  const auto good = testing::MakeServerCert(ca_, "DNS:localhost,IP:127.0.0.1");
  const auto wrongName = testing::MakeServerCert(ca_, "DNS:api.example.com");
  const auto expired = testing::MakeServerCert(ca_, "DNS:localhost,IP:127.0.0.1", true);
  const auto selfSigned = testing::MakeAuthority("localhost");
  struct Case {
    const char* name;
    const testing::KeyCert* cert;
    bool trustCA;
    bool skip;
    bool embedded;
    const char* error;  // nullptr: success
  } cases[] = {
      {"private CA not trusted", &good, false, false, false, "certificate verify failed"},
      {"private CA trusted", &good, true, false, false, nullptr},
      {"skip-certs", &good, false, true, false, nullptr},
      {"wrong name", &wrongName, true, false, false, "certificate verify failed"},
      {"wrong name with skip-certs", &wrongName, true, true, false, nullptr},
      {"expired", &expired, true, false, false, "certificate has expired"},
      {"self-signed", &selfSigned, true, false, false, "certificate verify failed"},
      {"embedded roots ignore the host's", &good, true, false, true, "certificate verify failed"},
      {"embedded roots with skip-certs", &good, true, true, true, nullptr},
  };
  for (const Case& c : cases) {
    if (c.trustCA) {
      ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    ScriptedServer server([](const std::string&, const std::string&) {
      return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", "secure")};
    }, serverContext(*c.cert));
    Transport::Options o;
    o.skipVerify = c.skip;
    Transport t(o);
    if (c.embedded) t.SetUseEmbeddedRoots(true);
    Result r = fetch(t, get(server.Url("/tls")));
    if (c.error == nullptr) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_EQ(r.response->body, "secure") << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << c.name << ": " << r.err.Text();
    }
  }
}

TEST_F(HttpTls, ReachesServersThroughProxies) {
  ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  const auto cert = testing::MakeServerCert(ca_, "DNS:localhost,IP:127.0.0.1");
  ScriptedServer https([](const std::string&, const std::string&) {
    return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", "via proxy")};
  }, serverContext(cert));
  ScriptedServer plain([](const std::string&, const std::string&) {
    return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", "via proxy"), true};
  });

  {  // SOCKS5 with credentials from the URL, for plain and TLS destinations.
    testing::Socks5Proxy socks(testing::Socks5Proxy::Mode::Forward, testing::ProxyCredentials{"u", "p"});
    const std::string text = "socks5://u:p@127.0.0.1:" + std::to_string(socks.Port());
    auto url = boost::urls::parse_uri(text);
    std::optional<boost::urls::url_view> view(*url);
    auto [dialer, err] = FromURL(view, Direct());
    ASSERT_FALSE(err) << err.Text();
    Transport::Options o;
    o.dialer = dialer;
    Transport t(o);
    for (const std::string& u : {https.Url("/a"), plain.Url("/b")}) {
      Result r = fetch(t, get(u));
      ASSERT_FALSE(r.err) << u << ": " << r.err.Text();
      EXPECT_EQ(r.response->body, "via proxy");
    }
    EXPECT_EQ(socks.Connections(), 2);
    EXPECT_EQ(socks.LastUser(), "u");
  }
  {  // An HTTP proxy: CONNECT for https, absolute-form forwarding for http.
    testing::ConnectProxy proxy(testing::ProxyCredentials{"user", "pa ss"});
    Transport::Options o;
    const std::string proxyUrl = "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.Port());
    o.proxy = [proxyUrl](const std::string&) { return std::optional<std::string>(proxyUrl); };
    Transport t(o);
    Result r = fetch(t, get(https.Url("/tunnel")));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(proxy.LastConnectTarget(), "127.0.0.1:" + std::to_string(https.Port()));
    Result r2 = fetch(t, get(plain.Url("/forward?x=1")));
    ASSERT_FALSE(r2.err) << r2.err.Text();
    EXPECT_EQ(r2.response->body, "via proxy");
    EXPECT_EQ(proxy.LastAbsoluteUrl(), plain.Url("/forward?x=1"));
    EXPECT_EQ(proxy.LastProxyAuthorization(), "Basic dXNlcjpwYSBzcw==");  // user:pa ss
  }
  {  // An https proxy: TLS to the proxy, and for https destinations TLS again
     // inside the tunnel.
    testing::ConnectProxy proxy(testing::ProxyCredentials{"user", "pw"});
    TlsFront front(serverContext(cert), proxy.Port());
    Transport::Options o;
    const std::string proxyUrl = "https://user:pw@127.0.0.1:" + std::to_string(front.Port());
    o.proxy = [proxyUrl](const std::string&) { return std::optional<std::string>(proxyUrl); };
    Transport t(o);
    std::vector<Request> reqs{get(https.Url("/inner-tls")), get(https.Url("/reused")), get(plain.Url("/forward"))};
    std::vector<Result> results = RunToCompletion(roundTrips(&t, reqs));
    for (const Result& r : results) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.response->body, "via proxy");
    }
    EXPECT_EQ(proxy.LastConnectTarget(), "127.0.0.1:" + std::to_string(https.Port()));
    EXPECT_EQ(proxy.LastAbsoluteUrl(), plain.Url("/forward"));
    EXPECT_EQ(proxy.Connections(), 2);  // the tunnel was kept alive for the second request

    // The proxy's certificate is checked like any other.
    ::unsetenv("SSL_CERT_FILE");
    Transport untrusting(o);
    Result r = fetch(untrusting, get(https.Url("/inner-tls")));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("proxyconnect tcp: tls: certificate verify failed"), std::string::npos)
        << r.err.Text();
    ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  }
  {  // Wrong proxy credentials: the CONNECT refusal is the error.
    testing::ConnectProxy proxy(testing::ProxyCredentials{"user", "right"});
    Transport::Options o;
    const std::string proxyUrl = "http://user:wrong@127.0.0.1:" + std::to_string(proxy.Port());
    o.proxy = [proxyUrl](const std::string&) { return std::optional<std::string>(proxyUrl); };
    Transport t(o);
    Result r = fetch(t, get(https.Url("/tunnel")));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("407"), std::string::npos) << r.err.Text();
    EXPECT_EQ(r.err.Text().find("wrong"), std::string::npos) << r.err.Text();
  }
}

TEST(HttpTransport, BrokenSocksProxiesAreErrors) {
  ScriptedServer server([](const std::string&, const std::string&) {
    return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", "unreachable")};
  });
  for (auto mode : {testing::Socks5Proxy::Mode::Garbage, testing::Socks5Proxy::Mode::CloseMidHandshake,
                    testing::Socks5Proxy::Mode::Refuse}) {
    testing::Socks5Proxy socks(mode);
    const std::string text = "socks5://127.0.0.1:" + std::to_string(socks.Port());
    auto url = boost::urls::parse_uri(text);
    std::optional<boost::urls::url_view> view(*url);
    Transport::Options o;
    o.dialer = FromURL(view, Direct()).first;
    ASSERT_NE(o.dialer, nullptr);
    Transport t(o);
    Result r = fetch(t, get(server.Url("/x")));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text().rfind("proxy: ", 0), 0u) << r.err.Text();
    EXPECT_EQ(server.Accepts(), 0);
  }
}

// The proxy function may name a SOCKS5 proxy, as HTTPS_PROXY and HTTP_PROXY
// may: the proxy opens the connection and the request goes out as to the
// destination itself.
TEST(HttpTransport, ProxyUrlsMayNameSocks5Proxies) {
  ScriptedServer server([](const std::string&, const std::string&) {
    return ScriptedServer::Reply{ScriptedServer::Response(200, "OK", "via socks")};
  });
  for (const std::string scheme : {"socks5", "socks5h"}) {
    testing::Socks5Proxy socks(testing::Socks5Proxy::Mode::Forward, testing::ProxyCredentials{"u", "p w"});
    Transport::Options o;
    const std::string proxyUrl = scheme + "://u:p%20w@127.0.0.1:" + std::to_string(socks.Port());
    o.proxy = [proxyUrl](const std::string&) { return std::optional<std::string>(proxyUrl); };
    Transport t(o);
    Result r = fetch(t, get(server.Url("/s?q=1")));
    ASSERT_FALSE(r.err) << scheme << ": " << r.err.Text();
    EXPECT_EQ(r.response->body, "via socks") << scheme;
    EXPECT_EQ(socks.Connections(), 1) << scheme;
    EXPECT_EQ(socks.LastUser(), "u") << scheme;
    EXPECT_EQ(socks.LastDestination(), "127.0.0.1:" + std::to_string(server.Port())) << scheme;
    EXPECT_EQ(server.Heads().back().rfind("GET /s?q=1 HTTP/1.1\r\n", 0), 0u) << server.Heads().back();
  }
}

TEST(RedactURL, MasksThePasswordOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:secret@api.example.com/api/v2/x?a=b", "https://user:xxxxx@api.example.com/api/v2/x?a=b"},
      {"http://user:p@ss:w@rd@127.0.0.1:8080", "http://user:xxxxx@127.0.0.1:8080"},
      {"https://user:@host/", "https://user:xxxxx@host/"},
      {"https://user@host/path", "https://user@host/path"},
      {"https://host/a@b:c", "https://host/a@b:c"},
      {"https://host?u=a:b@c", "https://host?u=a:b@c"},
      {"socks5://u:p@[::1]:1080", "socks5://u:xxxxx@[::1]:1080"},
      {"https://user:sec ret@host:bad port/", "https://user:xxxxx@host:bad port/"},
      {"not a url: a:b@c", "not a url: a:b@c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.shown) << c.url;
}

TEST(HttpClient, ErrorsShowUrlsWithTheirPasswordMasked) {
  auto t = std::make_shared<Transport>(Transport::Options{});
  Client client(t, std::chrono::seconds(5));
  for (const char* url : {"http://user:pw-7f3e@127.0.0.1:1/v2/x", "http://user:pw-7f3e@127.0.0.1:1/v2/\x01"}) {
    Result r = RunToCompletion([](Client* c, Request q) -> asio::awaitable<Result> {
      Result res = co_await c->Do(std::move(q));
      co_return res;
    }(&client, get(url)));
    ASSERT_TRUE(r.err) << url;
    EXPECT_NE(r.err.Text().find("\"http://user:xxxxx@127.0.0.1:1/v2/"), std::string::npos) << r.err.Text();
    EXPECT_EQ(r.err.Text().find("pw-7f3e"), std::string::npos) << r.err.Text();
  }
}

TEST(EmbeddedRoots, HoldManyPublicCertificates) {
  const std::string_view pem = EmbeddedRootsPem();
  size_t count = 0;
  for (size_t p = pem.find("BEGIN CERTIFICATE"); p != std::string_view::npos; p = pem.find("BEGIN CERTIFICATE", p + 1)) {
    ++count;
  }
  EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace hb::net::http
