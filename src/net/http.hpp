// The agent's HTTP/1.1 client: plain types in, plain types out. Beast and TLS
// stay inside http_transport.cpp so that only one file pays their compile cost.
//
// Everything here is confined to the thread that runs the caller's executor;
// the agent runs all its tasks on one loop, so no locking is needed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "net/dialer.hpp"
#include "net/proxy.hpp"

namespace hb::net::http {

// Header names are kept as given; lookups ignore case.
struct Header {
  std::string name;
  std::string value;
};

class Headers {
 public:
  // Replaces every earlier value of the name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Header>& All() const { return all_; }

 private:
  std::vector<Header> all_;
};

// "content-type" → "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: "http://host[:port]/path?query" or https
  Headers headers;
  std::string body;  // sent with its Content-Length; empty means no body
};

struct Response {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  std::string body;
  // Content-Length as received; -1 when unknown, and after the transport
  // decoded a gzip body it asked for.
  std::int64_t contentLength = -1;
  bool uncompressed = false;
};

// A response, an error, or (for a refused redirect) both.
struct Result {
  std::optional<Response> response;
  Error err;
};

// Largest response body kept in memory, after decompression.
inline constexpr std::size_t kMaxResponseBody = 16 << 20;

struct TransportTimeouts {
  std::chrono::milliseconds dial{30000};
  std::chrono::milliseconds tlsHandshake{15000};
  std::chrono::milliseconds responseHeader{30000};
  std::chrono::milliseconds idleConnection{180000};
};

// How a request reaches the network: through this HTTP(S) proxy URL, or
// directly (nullopt). Receives the request's URL.
using ProxyFunc = std::function<std::optional<std::string>(const std::string& url)>;

// Cancels one exchange from outside: whatever step it is in (dialling, TLS,
// writing, reading) ends at once. Cancelling twice, or after the end, is
// harmless.
class CancelHandle {
 public:
  void Cancel() {
    cancelled_ = true;
    if (onCancel_) onCancel_();
  }
  bool Cancelled() const { return cancelled_; }
  // The transport installs what cancelling means for the current step.
  void OnCancel(std::function<void()> f) { onCancel_ = std::move(f); }

 private:
  bool cancelled_ = false;
  std::function<void()> onCancel_;
};

// Opens, pools and reuses connections; speaks HTTP/1.1 over TCP or TLS.
class Transport {
 public:
  struct Options {
    TransportTimeouts timeouts;
    // Opens every connection (to the destination or to the HTTP proxy).
    // Empty: the proxy library's direct dialer at the time of the dial.
    DialerPtr dialer;
    ProxyFunc proxy;               // empty: no HTTP proxy
    bool skipVerify = false;       // accept any certificate and name
    bool useEmbeddedRoots = false; // trust only the bundle carried by the program
    std::size_t maxIdlePerHost = 2;
  };

  explicit Transport(Options o);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. Requests gzip unless the request sets Accept-Encoding
  // itself, and hands over the decoded body. `cancel` (optional) ends the
  // exchange early with "request canceled".
  boost::asio::awaitable<Result> RoundTrip(Request req, std::shared_ptr<CancelHandle> cancel = nullptr);

  // Changes apply to connections opened afterwards.
  void SetSkipVerify(bool skip);
  void SetUseEmbeddedRoots(bool use);
  const Options& options() const;

  void CloseIdleConnections();
  std::size_t IdleConnections() const;

  struct Impl;

 private:
  // Shared with the timers that close idle connections.
  std::shared_ptr<Impl> impl_;
};

using RedirectPolicy = std::function<Error(const Request& req, const Response& resp)>;

// A transport with an overall time-out and a redirect policy. Redirects are
// never followed: a 3xx goes to the policy, and its error is returned beside
// the response.
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60),
                  RedirectPolicy checkRedirect = nullptr);

  // Errors read like `Get "https://host/path": <why>`.
  boost::asio::awaitable<Result> Do(Request req);

  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  void SetRedirectPolicy(RedirectPolicy p) { checkRedirect_ = std::move(p); }

 private:
  std::shared_ptr<Transport> transport_;  // null: the process default at call time
  std::chrono::milliseconds timeout_;
  RedirectPolicy checkRedirect_;
};

// Process-wide defaults, replaced by NetSetup. The default transport starts
// with no proxy and the system's trusted roots.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

}  // namespace hb::net::http

namespace hb::net {

// Dial time-out and TCP keep-alive period of every connection the agent opens.
inline constexpr std::chrono::milliseconds kDialTimeout{30000};

// Opens a TCP connection within dialTimeout, with keep-alive probes every
// three quarters of it. On failure logs at debug level and returns the error.
// rwTimeout is accepted for the log line; the agent always passes zero.
boost::asio::awaitable<DialResult> Dial(bool withContext, std::string network, std::string address,
                                        std::chrono::milliseconds dialTimeout,
                                        std::chrono::milliseconds rwTimeout);

// The direct dialer with time-outs that NetSetup installs.
class TimeoutCapableDialer : public Dialer {
 public:
  boost::asio::awaitable<DialResult> Dial(std::string network, std::string address) override;
};

// Prepares all outgoing HTTP(S) traffic once at start-up: the proxy choice
// ("", "auto", http(s)://, socks5://, socks://), the embedded roots and the
// certificate checks. Installs the default transport.
Error NetSetup(const std::string& proxyUri, bool overrideOsCerts, bool skipCerts);
// The same with the environment read through `getenv` (tests).
Error NetSetup(const std::string& proxyUri, bool overrideOsCerts, bool skipCerts, const Getenv& getenv);

// The PEM bundle of public roots carried by the program.
std::string_view EmbeddedRootsPem();

}  // namespace hb::net
