/*
 * Implements the Monitoring REST client: each call takes a bearer token and sends one GET, and any
 * failure becomes an RpcError whose code comes from the error body's status name, or else from the
 * HTTP status. ListPages calls Get page by page under one deadline and hands each body to a
 * PageTaker, which keeps the page's items and sets the next page token. The two listings only
 * build the path and supply a decoding lambda. The code table serves lookups in both directions:
 * enum to display name, and API status name to enum.
 */
#include "cloud/gcloud_monitoring.hpp"

#include <array>
#include <set>

#include "log/log.hpp"

namespace hb::gcloud {

namespace http = net::http;

namespace {

// One row of the table: the enum value, the name CodeName prints, and the status string an API
// error body carries.
struct CodeEntry {
  Code code;
  const char* name;
  const char* status;
};

// One row for each enum value. Both CodeName and CodeOf search this table linearly, so a new Code
// needs a row here and a larger array size.
constexpr std::array<CodeEntry, 17> kCodes{{
    {Code::OK, "OK", "OK"},
    {Code::Canceled, "Canceled", "CANCELLED"},
    {Code::Unknown, "Unknown", "UNKNOWN"},
    {Code::InvalidArgument, "InvalidArgument", "INVALID_ARGUMENT"},
    {Code::DeadlineExceeded, "DeadlineExceeded", "DEADLINE_EXCEEDED"},
    {Code::NotFound, "NotFound", "NOT_FOUND"},
    {Code::AlreadyExists, "AlreadyExists", "ALREADY_EXISTS"},
    {Code::PermissionDenied, "PermissionDenied", "PERMISSION_DENIED"},
    {Code::ResourceExhausted, "ResourceExhausted", "RESOURCE_EXHAUSTED"},
    {Code::FailedPrecondition, "FailedPrecondition", "FAILED_PRECONDITION"},
    {Code::Aborted, "Aborted", "ABORTED"},
    {Code::OutOfRange, "OutOfRange", "OUT_OF_RANGE"},
    {Code::Unimplemented, "Unimplemented", "UNIMPLEMENTED"},
    {Code::Internal, "Internal", "INTERNAL"},
    {Code::Unavailable, "Unavailable", "UNAVAILABLE"},
    {Code::DataLoss, "DataLoss", "DATA_LOSS"},
    {Code::Unauthenticated, "Unauthenticated", "UNAUTHENTICATED"},
}};

RpcError Fail(Code code, const std::string& desc) {
  // For example, Fail(Code::NotFound, "x") yields "rpc error: code = NotFound desc = x".
  return RpcError{code, Error("rpc error: code = " + CodeName(code) + " desc = " + desc)};
}

// The "{error: ...}" body's message, or the HTTP status when there is none.
RpcError FromResponse(const http::Response& resp) {
  auto [e, err] = DecodeApiError(resp.body);
  // An undecodable body leaves the status name empty, so the HTTP status alone decides the code. A
  // 404 with a garbled body therefore gives NotFound, with the "unexpected HTTP status" text.
  const Code code = CodeOf(err ? "" : e.status, resp.statusCode);
  std::string desc = !err && !e.message.empty() ? e.message : "unexpected HTTP status " + resp.status;
  return Fail(code, desc);
}

}  // namespace

std::string CodeName(Code c) {
  for (const auto& e : kCodes) {
    if (e.code == c) return e.name;
  }
  // Values outside the table print as a number: a Code cast from 42 reads "Code(42)".
  return "Code(" + std::to_string(static_cast<int>(c)) + ")";
}

Code CodeOf(std::string_view statusName, int httpStatus) {
  for (const auto& e : kCodes) {
    // An empty name matches no row. A name that is not in the table also falls through, so in both
    // cases the HTTP status decides.
    if (!statusName.empty() && statusName == e.status) return e.code;
  }
  switch (httpStatus) {
    case 200: return Code::OK;
    case 400: return Code::InvalidArgument;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::NotFound;
    case 409: return Code::Aborted;
    case 416: return Code::OutOfRange;
    case 429: return Code::ResourceExhausted;
    case 499: return Code::Canceled;
    case 501: return Code::Unimplemented;
    case 503: return Code::Unavailable;
    case 504: return Code::DeadlineExceeded;
    // Statuses not listed fall back by range: 502 gives Internal and 418 gives Unknown.
    default: return httpStatus >= 500 ? Code::Internal : Code::Unknown;
  }
}

MetricClient::MetricClient(std::string base, std::shared_ptr<TokenSource> tokens,
                           std::shared_ptr<http::Transport> transport)
    : base_(std::move(base)), tokens_(std::move(tokens)), transport_(std::move(transport)) {}

void MetricClient::Close() {
  if (transport_) transport_->CloseIdleConnections();
}

asio::awaitable<std::pair<std::string, RpcError>> MetricClient::Get(std::string pathAndQuery,
                                                                   std::chrono::steady_clock::time_point deadline) {
  using Out = std::pair<std::string, RpcError>;
  // The token is fetched before the deadline check, so waiting for it uses up time from the same
  // deadline.
  auto [token, terr] = co_await tokens_->Token();
  if (terr) co_return Out{"", Fail(Code::Unauthenticated, terr.Text())};
  // The time left is recomputed on every call because ListPages shares one deadline across all its
  // pages. With a 10 s timeout and 7 s already spent, this request gets 3 s.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) co_return Out{"", Fail(Code::DeadlineExceeded, "context deadline exceeded")};
  http::Request req;
  req.url = base_ + pathAndQuery;
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Accept", "application/json");
  http::Client client(transport_, left);
  http::Result r = co_await client.Do(std::move(req));
  if (r.err) {
    // Transport errors are classified by their text: only text containing "deadline exceeded" maps
    // to DeadlineExceeded, and everything else maps to Unavailable.
    const bool late = r.err.Text().find("deadline exceeded") != std::string::npos;
    co_return Out{"", Fail(late ? Code::DeadlineExceeded : Code::Unavailable, r.err.Text())};
  }
  if (!r.response) co_return Out{"", Fail(Code::Unavailable, "no response")};
  // Only status 200 returns a body; any other status, including other 2xx ones, goes through
  // FromResponse.
  if (r.response->statusCode != 200) {
    // A refused token is fetched anew for the next call.
    if (r.response->statusCode == 401) tokens_->Invalidate();
    co_return Out{"", FromResponse(*r.response)};
  }
  co_return Out{std::move(r.response->body), RpcError{}};
}

asio::awaitable<RpcError> MetricClient::ListPages(std::string pathAndQuery, std::chrono::milliseconds timeout,
                                                  PageTaker take) {
  // One deadline covers the whole listing, not each page separately.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::set<std::string> seen;
  std::string page;
  for (int n = 0;; ++n) {
    // The check comes before the request, so at most kMaxPages pages are fetched.
    if (n == kMaxPages) co_return Fail(Code::Internal, "too many pages");
    std::string path = pathAndQuery;
    // The first request carries no pageToken; later requests append the escaped token.
    if (!page.empty()) path += "&pageToken=" + QueryEscape(page);
    auto [body, err] = co_await Get(std::move(path), deadline);
    if (err) co_return err;
    std::string next;
    // A page that fails to decode ends the listing with Internal. Items that the taker already
    // kept stay in the caller's vector, which is how ListTimeSeries returns the earlier pages
    // beside an error.
    if (Error derr = take(body, next)) co_return Fail(Code::Internal, derr.Text());
    // An empty next token is the normal end of a listing.
    if (next.empty()) co_return RpcError{};
    // A service that hands out a token twice would page for ever.
    if (!seen.insert(next).second) co_return Fail(Code::Internal, "page token repeated");
    page = std::move(next);
  }
}

asio::awaitable<std::pair<std::vector<PlainMetricDescriptor>, RpcError>> MetricClient::ListMetricDescriptors(
    std::string name, std::string filter, std::chrono::milliseconds timeout) {
  std::vector<PlainMetricDescriptor> all;
  // The lambda captures all by reference; this is sound because ListPages is awaited inside this
  // same coroutine frame.
  PageTaker take = [&all](std::string_view body, std::string& next) {
    auto [page, err] = DecodeDescriptorPage(body);
    if (err) return err;
    for (auto& d : page.descriptors) all.push_back(std::move(d));
    next = std::move(page.nextPageToken);
    return Error();
  };
  RpcError err = co_await ListPages("/v3/" + name + "/metricDescriptors?filter=" + QueryEscape(filter), timeout, take);
  co_return std::pair{std::move(all), err};
}

asio::awaitable<std::pair<std::vector<TimeSeries>, RpcError>> MetricClient::ListTimeSeries(
    std::string name, std::string filter, Time start, Time end, std::chrono::milliseconds timeout) {
  std::vector<TimeSeries> all;
  PageTaker take = [&all](std::string_view body, std::string& next) {
    auto [page, err] = DecodeSeriesPage(body);
    if (err) return err;
    for (auto& s : page.series) all.push_back(std::move(s));
    next = std::move(page.nextPageToken);
    return Error();
  };
  // Both interval bounds go through FormatTime and are query-escaped like the filter.
  const std::string path = "/v3/" + name + "/timeSeries?filter=" + QueryEscape(filter) +
                           "&interval.startTime=" + QueryEscape(FormatTime(start)) +
                           "&interval.endTime=" + QueryEscape(FormatTime(end));
  RpcError err = co_await ListPages(path, timeout, take);
  // all is returned even when err is set, holding the series of every page taken before the
  // failure.
  co_return std::pair{std::move(all), err};
}

}  // namespace hb::gcloud
