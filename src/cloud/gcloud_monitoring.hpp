// A small client of the Monitoring API v3 over REST/JSON: the two listings
// the monitor needs, each followed through its pages to the end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/gcloud_auth.hpp"
#include "cloud/gcloud_json.hpp"
#include "common/error.hpp"
#include "net/http.hpp"

namespace hb::gcloud {

// Status codes of Google's APIs (the gRPC codes).
enum class Code : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "NotFound".
std::string CodeName(Code c);
// From the API's status name ("NOT_FOUND"), else from the HTTP status.
Code CodeOf(std::string_view statusName, int httpStatus);

// A failed call: its code and "rpc error: code = NotFound desc = <message>".
struct RpcError {
  Code code = Code::OK;
  Error err;
  explicit operator bool() const { return static_cast<bool>(err); }
};

// Most pages one listing follows; a service that never stops paging is cut
// off here.
inline constexpr int kMaxPages = 1000;

class MetricClient {
 public:
  // `transport` null: the agent's default transport (proxies, roots).
  MetricClient(std::string base, std::shared_ptr<TokenSource> tokens,
               std::shared_ptr<net::http::Transport> transport = nullptr);

  // projects.metricDescriptors.list: `name` is "projects/<id>".
  asio::awaitable<std::pair<std::vector<PlainMetricDescriptor>, RpcError>> ListMetricDescriptors(
      std::string name, std::string filter, std::chrono::milliseconds timeout);
  // projects.timeSeries.list over [start, end]. On an error the series of
  // the pages read before it are returned beside it.
  asio::awaitable<std::pair<std::vector<TimeSeries>, RpcError>> ListTimeSeries(std::string name, std::string filter,
                                                                               Time start, Time end,
                                                                               std::chrono::milliseconds timeout);
  // Drops idle connections.
  void Close();

 private:
  // One GET of the API; the body of a 200 answer or the call's error.
  asio::awaitable<std::pair<std::string, RpcError>> Get(std::string pathAndQuery,
                                                       std::chrono::steady_clock::time_point deadline);

  // Decodes one page's body: keeps its items and sets the next page token.
  using PageTaker = std::function<Error(std::string_view body, std::string& next)>;
  // Follows the pages of a listing to the end, the first error, or a repeated
  // page token.
  asio::awaitable<RpcError> ListPages(std::string pathAndQuery, std::chrono::milliseconds timeout, PageTaker take);

  std::string base_;
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<net::http::Transport> transport_;
};

}  // namespace hb::gcloud
