// The HTTP/1.1 transport on Beast: connections (direct, through a dialer, or
// through an HTTP proxy), TLS, the keep-alive pool and gzip responses.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/base64.hpp"
#include "common/gzip.hpp"
#include "net/http.hpp"
#include "net/socks5.hpp"
#include "net/text.hpp"

namespace hb::net::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kMaxResponseHeader = 64 << 10;

// Where a request goes, taken apart once.
struct Target {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;
  std::string hostHeader; // as written in the URL (brackets, port if given)
  std::string originForm; // "/path?query"
};

Error parseTarget(const std::string& url, Target& t) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error("parse " + RedactURL(url) + ": " + u.error().message());
  const std::string scheme = AsciiLower(u->scheme());
  if (scheme != "http" && scheme != "https") return Error("unsupported protocol scheme \"" + scheme + "\"");
  t.tls = scheme == "https";
  if (u->host_type() == boost::urls::host_type::ipv6) {
    t.host = u->host_ipv6_address().to_string();
  } else {
    t.host = u->host();
  }
  if (t.host.empty()) return Error("http: no Host in request URL");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = u->encoded_host_and_port();
  t.originForm = u->encoded_target();
  if (t.originForm.empty() || t.originForm.front() != '/') t.originForm.insert(0, "/");
  return {};
}

// A proxy from its URL: an HTTP(S) proxy (where to dial and what to
// authorise with), or a SOCKS5 proxy that opens the connections itself.
struct HttpProxy {
  std::string url;
  bool tls = false;
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." or ""
  DialerPtr socks;            // set for socks5:// and socks5h:// proxies
};

// `forward` reaches a SOCKS5 proxy.
Error parseProxy(const std::string& url, const DialerPtr& forward, HttpProxy& p) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error("proxy: invalid URL: " + u.error().message());
  const std::string scheme = AsciiLower(u->scheme());
  // Both SOCKS5 schemes leave names to the proxy to resolve.
  const bool socks = scheme == "socks5" || scheme == "socks5h";
  if (scheme != "http" && scheme != "https" && !socks) return Error("proxy: unsupported scheme \"" + scheme + "\"");
  p.url = url;
  p.tls = scheme == "https";
  p.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string() : u->host();
  p.port = u->has_port() ? std::string(u->port()) : (socks ? "1080" : p.tls ? "443" : "80");
  if (socks) {
    std::optional<Auth> auth;
    if (u->has_userinfo()) auth = Auth{u->user(), u->has_password() ? u->password() : std::string()};
    p.socks = NewSOCKS5("tcp", JoinHostPort(p.host, p.port), auth, forward);
    return {};
  }
  if (u->has_userinfo()) {
    const std::string creds = u->user() + ":" + (u->has_password() ? u->password() : std::string());
    p.authorization = "Basic " + common::Base64Encode(creds);
  }
  return {};
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The public roots carried by the program, parsed once per process and kept
// for its whole life (never destroyed, so no exit-time teardown races a
// connection still using them).
const std::vector<X509*>& embeddedRoots() {
  static std::once_flag once;
  static auto* certs = new std::vector<X509*>;
  std::call_once(once, [] {
    const std::string_view pem = EmbeddedRootsPem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs->push_back(cert);
    BIO_free(bio);
    ERR_clear_error();
  });
  if (certs->empty()) throw std::runtime_error("invalid PEM");
  return *certs;
}

std::string verifyFailureDetail(SSL* ssl) {
  const long rc = SSL_get_verify_result(ssl);
  if (rc == X509_V_OK) return {};
  return X509_verify_cert_error_string(rc);
}

// Beast's TLS stream, with the lowest-layer names that Asio's TLS stream asks
// of the stream it runs on (for TLS inside a tunnel through an https proxy).
class TlsStream : public beast::ssl_stream<beast::tcp_stream> {
 public:
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
  using lowest_layer_type = beast::tcp_stream;
  lowest_layer_type& lowest_layer() { return next_layer(); }
  const lowest_layer_type& lowest_layer() const { return next_layer(); }
};

// One connection, plain or TLS, with the bytes read past the last message.
struct Conn {
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;  // to the destination, or to an https proxy
  // To an HTTPS destination through the tunnel of an https proxy.
  std::optional<ssl::stream<TlsStream&>> tunnelTls;
  std::shared_ptr<ssl::context> tlsContext;  // outlives the stream
  beast::flat_buffer buffer;
  std::uint64_t id = 0;
  Clock::time_point idleSince;
  std::shared_ptr<asio::steady_timer> idleTimer;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  void close() {
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  // A pooled connection is usable when the peer has neither closed it nor
  // sent anything unasked.
  bool stillUsable() {
    if (!lowest().socket().is_open() || buffer.size() != 0) return false;
    char probe;
    const ssize_t n = ::recv(lowest().socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// Spawned so that the dial can be cancelled from outside; the optional makes
// the result default-constructible, as spawning needs.
asio::awaitable<std::optional<DialResult>> dialVia(DialerPtr dialer, std::string address) {
  DialResult r = co_await dialer->Dial("tcp", std::move(address));
  co_return std::optional<DialResult>(std::move(r));
}

}  // namespace

struct Transport::Impl {
  Options options;
  std::shared_ptr<ssl::context> tlsContext;  // rebuilt when TLS settings change
  std::map<std::string, std::vector<ConnPtr>> idle;
  std::uint64_t nextId = 1;

  std::shared_ptr<ssl::context> context() {
    if (tlsContext) return tlsContext;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (options.useEmbeddedRoots) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
      for (X509* cert : embeddedRoots()) X509_STORE_add_cert(store, cert);
    } else {
      boost::system::error_code ec;
      ctx->set_default_verify_paths(ec);
    }
    ctx->set_verify_mode(options.skipVerify ? ssl::verify_none : ssl::verify_peer);
    tlsContext = ctx;
    return ctx;
  }

  ConnPtr takeIdle(const std::string& key) {
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      ConnPtr c = std::move(it->second.back());
      it->second.pop_back();
      if (c->idleTimer) c->idleTimer->cancel();
      if (Clock::now() - c->idleSince < options.timeouts.idleConnection && c->stillUsable()) return c;
      c->close();
    }
    return nullptr;
  }

  void putIdle(const std::string& key, ConnPtr c, const std::shared_ptr<Impl>& self);
};

namespace {

asio::awaitable<void> closeWhenIdleTooLong(std::weak_ptr<Transport::Impl> weak, std::string key, std::uint64_t id,
                                           std::shared_ptr<asio::steady_timer> timer) {
  auto [ec] = co_await timer->async_wait(tuple);
  if (ec) co_return;  // taken back into use, or the pool was emptied
  auto impl = weak.lock();
  if (!impl) co_return;
  auto it = impl->idle.find(key);
  if (it == impl->idle.end()) co_return;
  auto& conns = it->second;
  for (auto c = conns.begin(); c != conns.end(); ++c) {
    if ((*c)->id == id) {
      (*c)->close();
      conns.erase(c);
      break;
    }
  }
}

}  // namespace

void Transport::Impl::putIdle(const std::string& key, ConnPtr c, const std::shared_ptr<Impl>& self) {
  auto& conns = idle[key];
  if (conns.size() >= options.maxIdlePerHost) {
    c->close();
    return;
  }
  c->idleSince = Clock::now();
  auto ex = c->lowest().get_executor();
  c->idleTimer = std::make_shared<asio::steady_timer>(ex, options.timeouts.idleConnection);
  asio::co_spawn(ex, closeWhenIdleTooLong(self, key, c->id, c->idleTimer), asio::detached);
  conns.push_back(std::move(c));
}

Transport::Transport(Options o) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(o); }

Transport::~Transport() { CloseIdleConnections(); }

void Transport::SetSkipVerify(bool skip) {
  impl_->options.skipVerify = skip;
  impl_->tlsContext.reset();
}

void Transport::SetUseEmbeddedRoots(bool use) {
  if (use) embeddedRoots();
  impl_->options.useEmbeddedRoots = use;
  impl_->tlsContext.reset();
}

const Transport::Options& Transport::options() const { return impl_->options; }

void Transport::CloseIdleConnections() {
  for (auto& [key, conns] : impl_->idle) {
    for (auto& c : conns) {
      if (c->idleTimer) c->idleTimer->cancel();
      c->close();
    }
  }
  impl_->idle.clear();
}

std::size_t Transport::IdleConnections() const {
  std::size_t n = 0;
  for (const auto& [key, conns] : impl_->idle) n += conns.size();
  return n;
}

namespace {

struct Exchange {
  Error err;
  // The connection ended (or could not be written to) before any byte of a
  // response arrived: on a pooled connection, the server may have closed it
  // while idle.
  bool connectionLost = false;
  std::size_t written = 0;  // bytes of the request that left
};

Error bodyTooLarge() { return Error("response body larger than " + std::to_string(kMaxResponseBody) + " bytes"); }

Error ioError(std::string_view what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return Error(std::string(what) + ": i/o timeout");
  if (ec == asio::error::operation_aborted) return Error("request canceled");
  return Error(std::string(what) + ": " + ec.message(), ec.value());
}

template <class Stream>
asio::awaitable<Error> connectThroughProxy(Stream& stream, beast::flat_buffer& buffer, const Target& t,
                                           const HttpProxy& proxy, const TransportTimeouts& timeouts) {
  const std::string authority = JoinHostPort(t.host, t.port);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
  req.set(bhttp::field::host, authority);
  if (!proxy.authorization.empty()) req.set(bhttp::field::proxy_authorization, proxy.authorization);
  beast::get_lowest_layer(stream).expires_after(timeouts.responseHeader);
  auto [werr, wn] = co_await bhttp::async_write(stream, req, tuple);
  if (werr) co_return ioError("proxyconnect tcp", werr);
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a 2xx answer to CONNECT has no body: the tunnel follows
  auto [rerr, rn] = co_await bhttp::async_read_header(stream, buffer, parser, tuple);
  if (rerr) co_return ioError("proxyconnect tcp", rerr);
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    co_return Error("proxyconnect tcp: proxy refused CONNECT to " + authority + ": " +
                    std::to_string(res.result_int()) + " " + std::string(res.reason()));
  }
  (void)wn;
  (void)rn;
  co_return Error();
}

template <class Stream>
asio::awaitable<Exchange> exchange(Stream& stream, beast::flat_buffer& buffer, const Request& req,
                                   const Target& t, const HttpProxy* plainProxy, const TransportTimeouts& timeouts,
                                   Response& out, bool& keepAlive) {
  Exchange ex;
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(plainProxy ? req.url : t.originForm);
  for (const Header& h : req.headers.All()) msg.insert(h.name, h.value);
  if (!req.headers.Has("Host")) msg.set(bhttp::field::host, t.hostHeader);
  if (!req.headers.Has("User-Agent")) msg.set(bhttp::field::user_agent, "hb-http-client/1.1");
  const bool isHead = req.method == "HEAD";
  const bool askGzip = !req.headers.Has("Accept-Encoding") && !req.headers.Has("Range") && !isHead;
  if (askGzip) msg.set(bhttp::field::accept_encoding, "gzip");
  if (plainProxy && !plainProxy->authorization.empty()) {
    msg.set(bhttp::field::proxy_authorization, plainProxy->authorization);
  }
  msg.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    msg.content_length(req.body.size());
  }

  // Only the caller's overall time-out bounds a slow upload; the wait for the
  // response header starts once the request is out.
  beast::get_lowest_layer(stream).expires_never();
  auto [werr, wn] = co_await bhttp::async_write(stream, msg, tuple);
  ex.written = wn;
  if (werr) {
    ex.err = ioError("write", werr);
    ex.connectionLost = true;
    co_return ex;
  }

  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxResponseHeader);
  parser.body_limit(kMaxResponseBody);
  if (isHead) parser.skip(true);
  beast::get_lowest_layer(stream).expires_after(timeouts.responseHeader);
  auto [herr, hn] = co_await bhttp::async_read_header(stream, buffer, parser, tuple);
  (void)hn;
  if (herr) {
    if (herr == beast::error::timeout) {
      ex.err = Error("timeout awaiting response headers");
    } else if (herr == bhttp::error::body_limit) {
      ex.err = bodyTooLarge();
    } else if (herr == bhttp::error::end_of_stream || herr == asio::error::eof ||
               herr == asio::error::connection_reset) {
      ex.err = Error("server closed the connection before sending a response");
      ex.connectionLost = buffer.size() == 0;
    } else {
      ex.err = ioError("reading response header", herr);
    }
    co_return ex;
  }
  // The body is bounded by the caller's overall time-out; this is a backstop.
  beast::get_lowest_layer(stream).expires_after(std::chrono::minutes(5));
  auto [berr, bn] = co_await bhttp::async_read(stream, buffer, parser, tuple);
  (void)bn;
  if (berr) {
    if (berr == bhttp::error::body_limit) {
      ex.err = bodyTooLarge();
    } else if (berr == bhttp::error::partial_message || berr == bhttp::error::end_of_stream ||
               berr == asio::error::eof) {
      ex.err = Error("unexpected EOF");
    } else {
      ex.err = ioError("reading response body", berr);
    }
    co_return ex;
  }
  beast::get_lowest_layer(stream).expires_never();

  auto& res = parser.get();
  out.statusCode = static_cast<int>(res.result_int());
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(bhttp::obsolete_reason(res.result()));
  out.status = std::to_string(out.statusCode) + (reason.empty() ? "" : " " + reason);
  out.proto = res.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : res) out.headers.Add(CanonicalHeaderKey(f.name_string()), f.value());
  const auto length = res.find(bhttp::field::content_length);
  if (length != res.end()) {
    try {
      out.contentLength = std::stoll(std::string(length->value()));
    } catch (...) {
      out.contentLength = -1;
    }
  }
  out.body = std::move(res.body());
  if (askGzip && AsciiLower(out.headers.Get("Content-Encoding")) == "gzip" && !out.body.empty()) {
    auto [plain, gerr] = common::Gunzip(out.body, kMaxResponseBody);
    if (gerr) {
      ex.err = gerr;
      co_return ex;
    }
    out.body = std::move(plain);
    out.headers.Del("Content-Encoding");
    out.headers.Del("Content-Length");
    out.contentLength = -1;
    out.uncompressed = true;
  }
  keepAlive = res.keep_alive() && buffer.size() == 0;
  co_return ex;
}

// TLS client handshake: SNI for names (never for IP literals), the name
// checked against the certificate unless checks are off.
template <class Stream>
asio::awaitable<Error> tlsHandshake(Stream& stream, const std::string& host, bool skipVerify,
                                    const TransportTimeouts& timeouts) {
  SSL* ssl = stream.native_handle();
  if (!isIPLiteral(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!skipVerify) stream.set_verify_callback(ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).expires_after(timeouts.tlsHandshake);
  auto [herr] = co_await stream.async_handshake(ssl::stream_base::client, tuple);
  beast::get_lowest_layer(stream).expires_never();
  if (!herr) co_return Error();
  if (herr == beast::error::timeout) co_return Error("tls: handshake timeout");
  if (herr == asio::error::operation_aborted) co_return Error("request canceled");
  const std::string detail = verifyFailureDetail(ssl);
  co_return Error("tls: " + herr.message() + (detail.empty() ? "" : " (" + detail + ")"));
}

struct OpenResult {
  ConnPtr conn;
  Error err;
};

asio::awaitable<OpenResult> openConnection(Transport::Impl* impl, Target t, std::optional<HttpProxy> proxy,
                                           std::shared_ptr<CancelHandle> cancel) {
  auto ex = co_await asio::this_coro::executor;
  const auto& timeouts = impl->options.timeouts;
  DialerPtr dialer = impl->options.dialer ? impl->options.dialer : Direct();
  // A SOCKS5 proxy hands back a stream to the destination itself: from there
  // on it is a direct connection.
  if (proxy && proxy->socks) {
    dialer = proxy->socks;
    proxy.reset();
  }
  const std::string address = proxy ? JoinHostPort(proxy->host, proxy->port) : JoinHostPort(t.host, t.port);

  asio::cancellation_signal dialCancel;
  cancel->OnCancel([&dialCancel] { dialCancel.emit(asio::cancellation_type::terminal); });
  std::optional<DialResult> attempt = co_await asio::co_spawn(
      ex, dialVia(dialer, address), asio::bind_cancellation_slot(dialCancel.slot(), use_awaitable));
  cancel->OnCancel(nullptr);
  if (cancel->Cancelled() || !attempt) co_return OpenResult{nullptr, Error("request canceled")};
  DialResult& dialed = *attempt;
  if (dialed.err) {
    co_return OpenResult{nullptr, proxy ? Error("proxyconnect tcp: " + dialed.err.Text()) : dialed.err};
  }

  auto conn = std::make_unique<Conn>();
  conn->id = impl->nextId++;
  conn->plain.emplace(std::move(dialed.conn));
  Conn* raw = conn.get();
  cancel->OnCancel([raw] { raw->close(); });

  auto fail = [&](Error err) {
    cancel->OnCancel(nullptr);
    conn->close();
    return OpenResult{nullptr, cancel->Cancelled() ? Error("request canceled") : err};
  };
  // An https proxy is spoken to over TLS; an HTTPS destination behind any
  // proxy gets a tunnel opened with CONNECT, and its own TLS session inside.
  if (proxy && proxy->tls) {
    conn->tlsContext = impl->context();
    conn->tls.emplace(std::move(*conn->plain), *conn->tlsContext);
    conn->plain.reset();
    Error err = co_await tlsHandshake(*conn->tls, proxy->host, impl->options.skipVerify, timeouts);
    if (err) co_return fail(Error("proxyconnect tcp: " + err.Text()));
  }
  if (proxy && t.tls) {
    Error err;
    if (conn->tls) {
      err = co_await connectThroughProxy(*conn->tls, conn->buffer, t, *proxy, timeouts);
    } else {
      err = co_await connectThroughProxy(*conn->plain, conn->buffer, t, *proxy, timeouts);
    }
    if (err) co_return fail(err);
  }
  if (t.tls) {
    conn->tlsContext = impl->context();
    Error err;
    if (conn->tls) {
      conn->tunnelTls.emplace(*conn->tls, *conn->tlsContext);
      err = co_await tlsHandshake(*conn->tunnelTls, t.host, impl->options.skipVerify, timeouts);
    } else {
      conn->tls.emplace(std::move(*conn->plain), *conn->tlsContext);
      conn->plain.reset();
      err = co_await tlsHandshake(*conn->tls, t.host, impl->options.skipVerify, timeouts);
    }
    if (err) co_return fail(err);
  }
  cancel->OnCancel(nullptr);
  co_return OpenResult{std::move(conn), {}};
}

}  // namespace

asio::awaitable<Result> Transport::RoundTrip(Request req, std::shared_ptr<CancelHandle> cancel) {
  if (!cancel) cancel = std::make_shared<CancelHandle>();
  std::shared_ptr<Impl> impl = impl_;  // the transport may go away while we wait
  Target t;
  if (Error err = parseTarget(req.url, t)) co_return Result{std::nullopt, err};

  std::optional<HttpProxy> proxy;
  if (impl->options.proxy) {
    if (auto proxyUrl = impl->options.proxy(req.url)) {
      HttpProxy p;
      const DialerPtr forward = impl->options.dialer ? impl->options.dialer : Direct();
      if (Error err = parseProxy(*proxyUrl, forward, p)) co_return Result{std::nullopt, err};
      proxy = p;
    }
  }
  const std::string key = (t.tls ? "https://" : "http://") + JoinHostPort(t.host, t.port) + "|" +
                          (proxy ? proxy->url : std::string());
  const HttpProxy* plainProxy = proxy && !proxy->socks && !t.tls ? &*proxy : nullptr;

  for (int attempt = 0;; ++attempt) {
    if (cancel->Cancelled()) co_return Result{std::nullopt, Error("request canceled")};
    ConnPtr conn = attempt == 0 ? impl->takeIdle(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      OpenResult opened = co_await openConnection(impl.get(), t, proxy, cancel);
      if (opened.err) co_return Result{std::nullopt, opened.err};
      conn = std::move(opened.conn);
    }
    Conn* raw = conn.get();
    cancel->OnCancel([raw] { raw->close(); });
    Response resp;
    bool keepAlive = false;
    Exchange ex;
    if (conn->tunnelTls) {
      ex = co_await exchange(*conn->tunnelTls, conn->buffer, req, t, plainProxy, impl->options.timeouts, resp,
                             keepAlive);
    } else if (conn->tls) {
      ex = co_await exchange(*conn->tls, conn->buffer, req, t, plainProxy, impl->options.timeouts, resp, keepAlive);
    } else {
      ex = co_await exchange(*conn->plain, conn->buffer, req, t, plainProxy, impl->options.timeouts, resp, keepAlive);
    }
    cancel->OnCancel(nullptr);
    if (cancel->Cancelled()) {
      conn->close();
      co_return Result{std::nullopt, Error("request canceled")};
    }
    if (ex.err) {
      conn->close();
      // A pooled connection the server had already given up on: try once more
      // on a fresh one (bodies are in memory), but only when the server cannot
      // have acted on the first copy: nothing of it left, or a method without
      // side effects. A POST, PUT or DELETE that went out is never sent twice.
      if (reused && ex.connectionLost && (ex.written == 0 || req.method == "GET" || req.method == "HEAD")) continue;
      co_return Result{std::nullopt, ex.err};
    }
    if (keepAlive) {
      impl->putIdle(key, std::move(conn), impl);
    } else {
      conn->close();
    }
    co_return Result{std::move(resp), {}};
  }
}

namespace {

std::shared_ptr<Transport>*& defaultSlot() {
  // Never destroyed: pooled sockets must not outlive the event loop in a
  // static destructor at exit.
  static auto* slot = new std::shared_ptr<Transport>(std::make_shared<Transport>(Transport::Options{}));
  return slot;
}

std::mutex defaultMu;

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lock(defaultMu);
  return *defaultSlot();
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lock(defaultMu);
  *defaultSlot() = std::move(t);
}

}  // namespace hb::net::http
