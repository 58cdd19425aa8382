// Records of Google's REST/JSON answers (Monitoring API v3, OAuth token
// endpoints, credential files) and their decoders. A decoder takes the bytes
// of a body and returns the record or an error; fields it does not know are
// ignored, and error texts never quote the input, which may hold secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace hb::gcloud {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 with optional fraction and a "Z" or numeric offset, as the API
// writes times: "2026-12-15T12:03:17.25Z".
std::pair<Time, Error> ParseTime(std::string_view text);
// UTC, whole seconds: "2026-12-15T12:03:17Z".
std::string FormatTime(Time t);

template <class T>
struct Decoded {
  T value;
  Error err;
};

// One listed metric descriptor: the enumeration names as the API spells them.
struct PlainMetricDescriptor {
  std::string Type;
  std::string Unit;
  std::string ValueType;
  std::string MetricKind;
  friend bool operator==(const PlainMetricDescriptor&, const PlainMetricDescriptor&) = default;
};

struct DescriptorPage {
  std::vector<PlainMetricDescriptor> descriptors;
  std::string nextPageToken;
};

enum class ValueKind { Double, Int64, Bool, String, Distribution, Other };

struct TypedValue {
  ValueKind kind = ValueKind::Other;
  double doubleValue = 0;
  int64_t int64Value = 0;
  bool boolValue = false;
  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};

struct Interval {
  Time start;
  Time end;
  friend bool operator==(const Interval&, const Interval&) = default;
};

struct Point {
  std::optional<Interval> interval;
  std::optional<TypedValue> value;
  friend bool operator==(const Point&, const Point&) = default;
};

struct TimeSeries {
  std::string metricType;
  std::string metricKind;
  std::string valueType;
  std::vector<Point> points;
};

struct SeriesPage {
  std::vector<TimeSeries> series;
  std::string nextPageToken;
};

// The body of a failed call: {"error": {"code", "message", "status"}}.
struct ApiError {
  int code = 0;
  std::string message;
  std::string status;  // "NOT_FOUND"
};

// An OAuth access token answer, or the metadata server's one.
struct AccessToken {
  std::string token;
  std::string type;
  std::chrono::seconds expiresIn{0};  // 0: the answer gave none
};

// An OAuth error answer: {"error": "invalid_grant", "error_description": ...}.
struct OAuthError {
  std::string error;
  std::string description;
};

// A credentials file: a service-account key or gcloud's user credentials.
struct CredentialsFile {
  std::string type;  // "service_account" or "authorized_user"
  std::string projectId;
  std::string clientEmail;
  std::string privateKey;
  std::string privateKeyId;
  std::string tokenUri;
  std::string clientId;
  std::string clientSecret;
  std::string refreshToken;
  std::string quotaProjectId;
};

Decoded<DescriptorPage> DecodeDescriptorPage(std::string_view body);
Decoded<SeriesPage> DecodeSeriesPage(std::string_view body);
Decoded<ApiError> DecodeApiError(std::string_view body);
Decoded<AccessToken> DecodeAccessToken(std::string_view body);
Decoded<OAuthError> DecodeOAuthError(std::string_view body);
Decoded<CredentialsFile> DecodeCredentialsFile(std::string_view body);

}  // namespace hb::gcloud
