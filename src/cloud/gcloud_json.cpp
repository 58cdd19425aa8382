/*
 * Decodes Google's JSON answers into the records declared in gcloud_json.hpp, and converts RFC
 * 3339 times to and from nanosecond system time. Each public decoder goes through DecodeWith: it
 * parses the body with nlohmann, requires a top-level object, and runs a lambda that reads fields
 * through Field, Text, ObjectOrEmpty and ArrayOrEmpty. A missing or null field counts as absent,
 * while a field of the wrong kind throws ShapeError. DecodeWith turns ShapeError and nlohmann's
 * exceptions into an Error that names the record and at most a field, never a value.
 */
#include "cloud/gcloud_json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <cstdio>
#include <stdexcept>

namespace hb::gcloud {

namespace {

using Json = nlohmann::json;

// A field of the wrong kind; the text names the field, never its value.
class ShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// nlohmann's own messages quote what it last read: only the position is kept.
std::pair<Json, Error> Parse(std::string_view body, std::string_view what) {
  // On failure the returned Json is null. Callers check the Error before they touch it.
  try {
    return {Json::parse(body), Error()};
  } catch (const Json::parse_error& e) {
    return {Json(), Error("decoding " + std::string(what) + ": malformed JSON at byte " + std::to_string(e.byte))};
  }
}

// A field written as null is treated like a missing one, so optional fields accept both forms.
// Input that is not an object also gives nullptr instead of throwing.
const Json* Field(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null field gives "", so callers cannot tell an absent text from an empty one.
// DecodeAccessToken and TimeField rely on empty meaning missing.
std::string Text(const Json& obj, const char* name) {
  const Json* f = Field(obj, name);
  if (f == nullptr) return "";
  if (!f->is_string()) throw ShapeError(std::string("field \"") + name + "\" is not a string");
  return f->get<std::string>();
}

// The fallback is a function-local static, so the returned reference outlives the call. A series
// without "metric" reads its type from {} and gets "".
const Json& ObjectOrEmpty(const Json& obj, const char* name) {
  static const Json empty = Json::object();
  const Json* f = Field(obj, name);
  if (f == nullptr) return empty;
  if (!f->is_object()) throw ShapeError(std::string("field \"") + name + "\" is not an object");
  return *f;
}

// Absent or null gives an empty array, so the decoders' loops simply do nothing.
const Json& ArrayOrEmpty(const Json& obj, const char* name) {
  static const Json empty = Json::array();
  const Json* f = Field(obj, name);
  if (f == nullptr) return empty;
  if (!f->is_array()) throw ShapeError(std::string("field \"") + name + "\" is not an array");
  return *f;
}

// Checked both on the whole body and on each array element, so one malformed element fails the
// whole page.
void RequireObject(const Json& j) {
  if (!j.is_object()) throw ShapeError("not a JSON object");
}

// proto3 JSON writes 64-bit integers as decimal texts; plain numbers are
// accepted too.
int64_t Int64(const Json& j, const char* name) {
  // A text must be consumed entirely by from_chars: "42" gives 42, while "42x", " 42", "+42" and
  // "" all fail. A value beyond the int64 range also fails, through ec.
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
  }
  throw ShapeError(std::string("field \"") + name + "\" is not a 64-bit integer");
}

double Double(const Json& j, const char* name) {
  // is_number includes integers, so 3 decodes as 3.0.
  if (j.is_number()) return j.get<double>();
  // Non-finite values arrive as texts.
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  throw ShapeError(std::string("field \"") + name + "\" is not a number");
}

// A missing time reads as "", which ParseTime rejects. An absent endTime is therefore an error,
// not the epoch.
Time TimeField(const Json& obj, const char* name) {
  const std::string text = Text(obj, name);
  auto [t, err] = ParseTime(text);
  if (err) throw ShapeError(std::string("field \"") + name + "\": " + err.Text());
  return t;
}

// The first present field wins, tried in the order double, int64, bool, string, distribution.
// String and distribution values only set the kind; their contents are not read. With none of them
// present the kind stays Other.
TypedValue DecodeValue(const Json& v) {
  RequireObject(v);
  TypedValue out;
  if (const Json* f = Field(v, "doubleValue")) {
    out.kind = ValueKind::Double;
    out.doubleValue = Double(*f, "doubleValue");
  } else if (const Json* f = Field(v, "int64Value")) {
    out.kind = ValueKind::Int64;
    out.int64Value = Int64(*f, "int64Value");
  } else if (const Json* f = Field(v, "boolValue")) {
    if (!f->is_boolean()) throw ShapeError("field \"boolValue\" is not a boolean");
    out.kind = ValueKind::Bool;
    out.boolValue = f->get<bool>();
  } else if (Field(v, "stringValue") != nullptr) {
    out.kind = ValueKind::String;
  } else if (Field(v, "distributionValue") != nullptr) {
    out.kind = ValueKind::Distribution;
  }
  return out;
}

// Without "interval" or "value" the optional stays empty, and AcceptPoints skips such points. An
// interval lacking endTime throws and fails the whole page.
Point DecodePoint(const Json& p) {
  RequireObject(p);
  Point out;
  if (const Json* iv = Field(p, "interval")) {
    RequireObject(*iv);
    Interval interval;
    interval.end = TimeField(*iv, "endTime");
    // A gauge point may leave its start out: it is the end.
    interval.start = Field(*iv, "startTime") ? TimeField(*iv, "startTime") : interval.end;
    out.interval = interval;
  }
  if (const Json* v = Field(p, "value")) out.value = DecodeValue(*v);
  return out;
}

// Other nlohmann errors, such as a type error from get, become the generic "unexpected value",
// which quotes nothing from the input. Both failure paths return a default T.
template <class T, class Fn>
Decoded<T> DecodeWith(std::string_view body, std::string_view what, Fn fn) {
  auto [j, err] = Parse(body, what);
  if (err) return {T{}, err};
  try {
    RequireObject(j);
    return {fn(j), Error()};
  } catch (const ShapeError& e) {
    return {T{}, Error("decoding " + std::string(what) + ": " + e.what())};
  } catch (const Json::exception&) {
    return {T{}, Error("decoding " + std::string(what) + ": unexpected value")};
  }
}

// Days since 1970-01-01: 1970-01-02 gives 1, and 1969-12-31 gives -1. ParseTime has already
// checked that the date exists.
int DaysFromCivil(int y, unsigned m, unsigned d) {
  return static_cast<int>(
      std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))
          .time_since_epoch()
          .count());
}

// Reads exactly n ASCII digits starting at `at`, so "0317" read at 0 with n 2 gives 3. It returns
// false when the text is too short or holds a non-digit.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::pair<Time, Error> ParseTime(std::string_view s) {
  const Error bad("invalid RFC 3339 time");
  int y, mo, d, h, mi, se;
  // The size check comes before any fixed index is read, which keeps s[4] through s[18] in range.
  // 20 characters is the shortest valid form, "2026-12-15T12:03:17Z".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return {Time(), bad};
  }
  // Second 60 is accepted and simply lands on the first second of the next minute. Day 31 passes
  // here, and ok() below rejects dates such as February 30.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return {Time(), bad};
  if (!std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)).ok()) {
    return {Time(), bad};
  }
  size_t at = 19;
  int64_t nanos = 0;
  // The fraction is cut, not rounded, to 9 digits: ".25" becomes 250000000 ns, and ".1234567891"
  // becomes 123456789 ns.
  if (at < s.size() && s[at] == '.') {
    ++at;
    int digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[at] - '0');
      ++digits;
      ++at;
    }
    // A "." with no digits after it is rejected.
    if (digits == 0) return {Time(), bad};
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !Digits(s, at + 4, 2, om)) {
      return {Time(), bad};
    }
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return {Time(), bad};
  }
  // Anything after the zone, such as a trailing space, rejects the whole text.
  if (at != s.size()) return {Time(), bad};
  // "1970-01-02T00:00:00+01:00" gives 1*86400 - 3600 = 82800 seconds.
  const int64_t secs = int64_t(DaysFromCivil(y, unsigned(mo), unsigned(d))) * 86400 + h * 3600 + mi * 60 + se - offset;
  return {Time(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)), Error()};
}

// The fraction is floored away, so 12:03:17.9 prints as 12:03:17. Every output ends in "Z", and
// GoTime relies on that.
std::string FormatTime(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(secs - days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  return buf;
}

// A body without "metricDescriptors" decodes as an empty page. The four texts fill the record's
// fields in declaration order.
Decoded<DescriptorPage> DecodeDescriptorPage(std::string_view body) {
  return DecodeWith<DescriptorPage>(body, "metric descriptors", [](const Json& j) {
    DescriptorPage page;
    for (const Json& d : ArrayOrEmpty(j, "metricDescriptors")) {
      RequireObject(d);
      page.descriptors.push_back({Text(d, "type"), Text(d, "unit"), Text(d, "valueType"), Text(d, "metricKind")});
    }
    page.nextPageToken = Text(j, "nextPageToken");
    return page;
  });
}

// The metric type is nested under "metric". Its absence leaves metricType empty rather than
// failing.
Decoded<SeriesPage> DecodeSeriesPage(std::string_view body) {
  return DecodeWith<SeriesPage>(body, "time series", [](const Json& j) {
    SeriesPage page;
    for (const Json& s : ArrayOrEmpty(j, "timeSeries")) {
      RequireObject(s);
      TimeSeries series;
      series.metricType = Text(ObjectOrEmpty(s, "metric"), "type");
      series.metricKind = Text(s, "metricKind");
      series.valueType = Text(s, "valueType");
      for (const Json& p : ArrayOrEmpty(s, "points")) series.points.push_back(DecodePoint(p));
      page.series.push_back(std::move(series));
    }
    page.nextPageToken = Text(j, "nextPageToken");
    return page;
  });
}

// An "error" object is required. When "code" is absent it stays 0, and it must be a JSON integer;
// a decimal text is not accepted here.
Decoded<ApiError> DecodeApiError(std::string_view body) {
  return DecodeWith<ApiError>(body, "error", [](const Json& j) {
    const Json* e = Field(j, "error");
    if (e == nullptr || !e->is_object()) throw ShapeError("no error object");
    ApiError out;
    if (const Json* c = Field(*e, "code")) {
      if (!c->is_number_integer()) throw ShapeError("field \"code\" is not an integer");
      out.code = c->get<int>();
    }
    out.message = Text(*e, "message");
    out.status = Text(*e, "status");
    return out;
  });
}

// A missing "expires_in" leaves expiresIn at 0, and a decimal text such as "3599" is accepted. The
// token check comes after it, so a bad expires_in is reported first.
Decoded<AccessToken> DecodeAccessToken(std::string_view body) {
  return DecodeWith<AccessToken>(body, "token", [](const Json& j) {
    AccessToken out;
    out.token = Text(j, "access_token");
    out.type = Text(j, "token_type");
    if (const Json* e = Field(j, "expires_in")) out.expiresIn = std::chrono::seconds(Int64(*e, "expires_in"));
    if (out.token.empty()) throw ShapeError("no access_token");
    return out;
  });
}

// Both texts may be absent; any JSON object decodes.
Decoded<OAuthError> DecodeOAuthError(std::string_view body) {
  return DecodeWith<OAuthError>(body, "token error", [](const Json& j) {
    return OAuthError{Text(j, "error"), Text(j, "error_description")};
  });
}

// Every field is optional here, and callers judge which ones the file's type needs. Key and secret
// values never reach an error text, because ShapeError names only the field.
Decoded<CredentialsFile> DecodeCredentialsFile(std::string_view body) {
  return DecodeWith<CredentialsFile>(body, "credentials", [](const Json& j) {
    CredentialsFile f;
    f.type = Text(j, "type");
    f.projectId = Text(j, "project_id");
    f.clientEmail = Text(j, "client_email");
    f.privateKey = Text(j, "private_key");
    f.privateKeyId = Text(j, "private_key_id");
    f.tokenUri = Text(j, "token_uri");
    f.clientId = Text(j, "client_id");
    f.clientSecret = Text(j, "client_secret");
    f.refreshToken = Text(j, "refresh_token");
    f.quotaProjectId = Text(j, "quota_project_id");
    return f;
  });
}

}  // namespace hb::gcloud
