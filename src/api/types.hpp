// The values that go into and come out of an API request.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api/json.hpp"
#include "common/error.hpp"
#include "net/http.hpp"

namespace hb::api {

// The response as received, with the service's metadata headers at hand.
// The body stays available after the request has dealt with it.
struct ApiResponse : net::http::Response {
  ApiResponse() = default;
  explicit ApiResponse(net::http::Response r) : net::http::Response(std::move(r)) {}

  // Every header whose name contains "X-Hb-Meta-", by the rest of its name:
  // X-Hb-Meta-Region: x gives Region → x.
  std::map<std::string, std::string> Meta() const;
};

// Request bodies.
struct NoBody {};
// Bytes sent as they are, or gzip-compressed first when gzipIt is set.
struct Stream {
  std::string data;
  std::string contentType;
  std::string contentEncoding;
  bool gzipIt = false;
};
// A JSON value body is encoded and sent gzip-compressed.
using Body = std::variant<NoBody, Stream, nlohmann::json>;

// What to do with the response body.
struct NoResult {};
// Receives the raw body; non-empty types are sent as Accept and
// Accept-Encoding.
struct StreamWriter {
  std::function<void(std::string_view)> write;
  std::string contentType;
  std::string contentEncoding;
};
// Receives the one JSON value decoded from the body.
using JsonInto = std::function<Error(const nlohmann::json&)>;
using ResultTarget = std::variant<NoResult, StreamWriter, JsonInto>;

// Decodes into `target`, which must outlive the request.
template <class T>
JsonInto Into(T& target) {
  return [&target](const nlohmann::json& j) -> Error {
    try {
      json::Decode(j, target);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    return Error();
  };
}

// The outcome of a request: the response when one arrived, and the error.
struct Reply {
  std::optional<ApiResponse> resp;
  Error err;
};

// An operation's own result beside the request's outcome.
template <class T>
struct Answer {
  T value{};
  std::optional<ApiResponse> resp;
  Error err;
};

// Traffic counters: requests sent, request-body bytes sent and those bytes by
// first path segment.
struct Stats {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint64_t> bytesSent;
};

}  // namespace hb::api
