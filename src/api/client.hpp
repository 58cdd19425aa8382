// Client of the monitoring service's HTTPS API. One Client is shared by all
// tasks of the agent; every operation goes through makeRequest, which sends
// gzip-compressed JSON, never follows redirects, never retries, counts the
// bytes it sends and, in read-only mode, sends nothing but GET and HEAD.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/records.hpp"
#include "api/services.hpp"
#include "api/types.hpp"
#include "common/error.hpp"
#include "net/http.hpp"

namespace hb::api {

// Prefix of every request URL; set from the api-uri option before NewClient.
std::string& BaseURI();
inline constexpr std::string_view kDefaultBaseURI = "https://app.harbinet.com/api";
inline constexpr std::string_view APIVersion = "v2";
inline constexpr std::string_view ClientVersion = "v0.2.4";
// "hb-api-client/v0.2.4"
std::string UserAgent();

// How a request reaches the service; tests put a fake in its place.
using Doer = std::function<boost::asio::awaitable<net::http::Result>(net::http::Request)>;

// Receives the finished text of every warning the client logs.
using LogSink = std::function<void(const std::string&)>;

// The redirect policy of the client: every redirect is refused.
Error DoNotFollowRedirects(const net::http::Request& req, const net::http::Response& resp);

// Request query: key → value, sent sorted by key. Absent or empty: no query.
using QueryMap = std::optional<std::map<std::string, std::string>>;

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sent with every request: Accept, Cache-Control, Pragma, Authorization,
  // User-Agent. Only read once the client is in use.
  std::map<std::string, std::string> Headers;

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  InstallTokensService Tokens{this};

  // Start-up settings, made before any task uses the client.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool ReadOnly() const { return readOnly_; }
  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  int CompressionLevel() const { return compressionLevel_; }
  void SetLog(LogSink log) { log_ = std::move(log); }
  void SetDoer(Doer doer) { doer_ = std::move(doer); }

  Stats GetStats() const;

  // The one request routine of every operation. Dry-run requests other than
  // GET and HEAD return a synthetic "200 OK" without being sent.
  boost::asio::awaitable<Reply> makeRequest(std::string method, std::string path, QueryMap query, Body body,
                                            ResultTarget result);

  // "" or "?k1=v1&k2=v2", keys sorted, both sides form-escaped.
  static std::string buildQueryString(const QueryMap& query);
  // The value as JSON, to be sent compressed.
  static std::pair<Stream, Error> streamJson(const nlohmann::json& value);
  std::pair<std::string, Error> gzipStream(const Stream& stream) const;
  std::pair<std::string, Error> unGzipPayload(std::string_view data) const;

  // The API token, for checks of the service's answers; never logged.
  const std::string& token() const { return token_; }

 private:
  friend std::shared_ptr<Client> NewClient(std::string token);
  explicit Client(std::string token);

  void count(const std::string& path, std::uint64_t bytes);

  net::http::Client http_;
  Doer doer_;
  std::string token_;
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  LogSink log_;

  mutable std::mutex statsMux_;
  std::map<std::string, std::uint64_t> bytesSent_;
  std::uint64_t requestCount_ = 0;
};

// Builds a client for the token and registers it for the process-wide
// GetStats.
std::shared_ptr<Client> NewClient(std::string token);

// The counters of every client ever created, added up.
Stats GetStats();

}  // namespace hb::api
