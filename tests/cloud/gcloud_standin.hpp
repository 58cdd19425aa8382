// A loopback stand-in for Google: the Compute Engine metadata server, an
// OAuth token endpoint and the Monitoring API v3, over plain HTTP. Answers
// come from the recorded responses in tests/fixtures/gcloud/; the times in
// the recorded time series are moved by a shift (to put them near now), and
// only points whose end lies in the asked interval are returned, as the
// service does.
#pragma once

#include "cloud/gcloud_json.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "net/scripted_server.hpp"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace hb::gcloud::testing {

// The minute the recorded responses were taken in; a shift of (now's minute
// minus this) makes the newest recorded minute the one before now's.
inline constexpr int64_t kRecordedMinute = 1797336420;  // 2026-12-15T12:07:00Z

// Reads the whole file. A file that cannot be opened gives an empty string, which Descriptors
// takes as a page that does not exist.
inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(HB_FIXTURES_DIR) + "/gcloud/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One request as it arrived, kept so tests can check what the client sent.
struct Recorded {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Turns '+' into a space and a percent sign plus two hex digits into that byte, e.g. "%3D" into
// '='. A percent sign without two characters after it is kept as is.
inline std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&', and each pair at its first '='. A key without '=' maps to an empty string, and a
// repeated key keeps its last value.
inline std::map<std::string, std::string> ParseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    const size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    const size_t eq = pair.find('=');
    out[UrlDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : UrlDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// Serves the metadata server, the token endpoint and the Monitoring API from one loopback server,
// choosing by path. Each request is recorded and answered with a copy of the settings taken under
// mu_, so tests may call Update and Requests while requests arrive.
class GcloudStandin {
 public:
  // What the stand-in hands out and expects; change before the requests.
  struct Settings {
    std::string project = "hb-demo-project";
    std::string instance = "db-host-1";
    std::string accessToken = "ya29.standin-access-SECRET";
    int expiresIn = 3599;
    std::string refreshToken = "1//standin-refresh-SECRET";
    // PEM public key that checks service-account JWTs; empty: not checked.
    std::string publicKeyPem;
    // The token endpoint answers with JSON cut short, inside the token.
    bool truncatedToken = false;
    // The descriptor listing answers every page with the same next token.
    bool loopPages = false;
    // Added to every startTime and endTime in the recorded time series; replaced while followNow
    // is set.
    std::chrono::seconds shift{0};
    // The shift follows the clock: the newest recorded minute is always the
    // one before now's.
    bool followNow = false;
  };

  // server_ is declared last, so it is constructed after the members its callback uses and
  // destroyed before them.
  GcloudStandin() : server_([this](const std::string& head, const std::string& body) { return Answer(head, body); }) {}

  // The base URL a client under test is given; the port is the one the server bound.
  std::string Base() const { return "http://" + HostPort(); }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

  // The change runs under the lock, so Answer sees the settings either wholly before it or wholly
  // after it.
  void Update(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(mu_);
    change(settings_);
  }
  // Returns a copy, so callers can read it while requests keep arriving.
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // rfind(prefix, 0) == 0 is a starts-with test; each match adds 1.
  int CountPath(std::string_view prefix) const {
    int n = 0;
    for (const auto& r : Requests()) n += r.path.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  using Reply = hb::testing::ScriptedServer::Reply;

  // Every reply closes its connection; JSON is the default content type.
  static Reply Respond(int code, const std::string& reason, const std::string& body,
                       const std::string& extra = "Content-Type: application/json\r\n") {
    return Reply{hb::testing::ScriptedServer::Response(code, reason, body, extra + "Connection: close\r\n"), true};
  }
  static Reply ApiError(int code, const std::string& reason, const std::string& status, const std::string& message) {
    nlohmann::json e = {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
    return Respond(code, reason, e.dump());
  }

  // The request line gives method and target, and the target is split at its first '?' into path
  // and query. Header names are lower-cased and values trimmed. Lines without a colon are skipped,
  // and a repeated header keeps its last value.
  static Recorded Parse(const std::string& head, const std::string& body) {
    Recorded r;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    std::string target;
    first >> r.method >> target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = ParseForm(std::string_view(target).substr(q + 1));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(text::TrimSpace(line.substr(colon + 1)));
    }
    r.body = body;
    return r;
  }

  // Metadata and token paths are answered before the bearer check, since they are where the token
  // is obtained. Every other path needs "Bearer " plus the current access token, or it gets 401.
  Reply Answer(const std::string& head, const std::string& body) {
    Recorded r = Parse(head, body);
    Settings s;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      s = settings_;
    }
    if (r.path.rfind("/computeMetadata/v1/", 0) == 0) return Metadata(r, s);
    if (r.path == "/token") return Token(r, s);
    if (r.headers["authorization"] != "Bearer " + s.accessToken) {
      return ApiError(401, "Unauthorized", "UNAUTHENTICATED", "Request had invalid authentication credentials.");
    }
    const std::string projectPath = "/v3/projects/" + s.project;
    if (r.path == projectPath + "/metricDescriptors") return Descriptors(r, s);
    if (r.path == projectPath + "/timeSeries") return Series(r, s);
    return ApiError(404, "Not Found", "NOT_FOUND", "The requested URL was not found on this server.");
  }

  // A request without the Metadata-Flavor: Google header gets 403. substr(20) drops the 20
  // characters of "/computeMetadata/v1/", leaving e.g. "instance/name". Unknown entries get 404.
  static Reply Metadata(Recorded& r, const Settings& s) {
    if (r.headers["metadata-flavor"] != "Google") return Respond(403, "Forbidden", "Missing Metadata-Flavor:Google header");
    const std::string flavor = "Metadata-Flavor: Google\r\nContent-Type: application/text\r\n";
    const std::string what = r.path.substr(20);
    if (what == "project/project-id") return Respond(200, "OK", s.project, flavor);
    if (what == "instance/name") return Respond(200, "OK", s.instance, flavor);
    if (what == "instance/id") return Respond(200, "OK", "4520031799277581759", flavor);
    if (what == "instance/service-accounts/default/token") {
      nlohmann::json t = {{"access_token", s.accessToken}, {"expires_in", s.expiresIn}, {"token_type", "Bearer"}};
      return Respond(200, "OK", t.dump(), "Metadata-Flavor: Google\r\nContent-Type: application/json\r\n");
    }
    return Respond(404, "Not Found", "not found", flavor);
  }

  // The signature is the text after the last dot, converted from base64url to standard base64 and
  // padded to a multiple of four. The signed data is everything before that dot, checked with
  // SHA-256 against the PEM public key. A missing dot, bad base64 or unreadable key all give
  // false.
  static bool VerifyJwt(const std::string& jwt, const std::string& pem) {
    const size_t last = jwt.rfind('.');
    if (last == std::string::npos) return false;
    std::string sig64 = jwt.substr(last + 1);
    for (char& c : sig64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (sig64.size() % 4) sig64 += '=';
    auto [sig, err] = common::Base64Decode(sig64);
    if (err) return false;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(jwt.data()), last) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  }

  // A jwt-bearer assertion is checked only when publicKeyPem is set. A refresh grant must bring
  // the configured refresh token. Other grant types are unsupported.
  static Reply Token(Recorded& r, const Settings& s) {
    auto form = ParseForm(r.body);
    auto invalid = [](const std::string& why) {
      return Respond(400, "Bad Request", nlohmann::json{{"error", "invalid_grant"}, {"error_description", why}}.dump());
    };
    if (form["grant_type"] == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      if (!s.publicKeyPem.empty() && !VerifyJwt(form["assertion"], s.publicKeyPem)) {
        return invalid("Invalid JWT Signature.");
      }
    } else if (form["grant_type"] == "refresh_token") {
      if (form["refresh_token"] != s.refreshToken) return invalid("Bad Request");
    } else {
      return Respond(400, "Bad Request", R"({"error":"unsupported_grant_type"})");
    }
    // nlohmann::json sorts object keys, so access_token comes first, and truncation leaves
    // {"access_token":" plus the token with no closing quote.
    std::string t = nlohmann::json{{"access_token", s.accessToken}, {"expires_in", s.expiresIn},
                                   {"token_type", "Bearer"}}.dump();
    // Cut right after the token: a decoder that quotes what it read last
    // would quote the token.
    if (s.truncatedToken) t.resize(t.find(s.accessToken) + s.accessToken.size());
    return Respond(200, "OK", t);
  }

  // Only the two starts_with filters are served. substr(5) drops "page-", so token "page-2" reads
  // fixture page 2, and no token means page 1. A page with no fixture file gets an invalid-token
  // error. loopPages serves page 1 whatever token came.
  static Reply Descriptors(Recorded& r, const Settings& s) {
    const std::string filter = r.query["filter"];
    std::string service;
    if (filter == R"(metric.type=starts_with("compute.googleapis.com/"))") service = "compute";
    if (filter == R"(metric.type=starts_with("monitoring.googleapis.com/"))") service = "monitoring";
    if (service.empty()) return ApiError(400, "Bad Request", "INVALID_ARGUMENT", "Unsupported filter.");
    std::string page = r.query["pageToken"];
    int n = page.empty() ? 1 : std::stoi(page.substr(5));
    if (s.loopPages) n = 1;
    const std::string body = ReadFixture("descriptors_" + service + "_" + std::to_string(n) + ".json");
    if (body.empty()) return ApiError(400, "Bad Request", "INVALID_ARGUMENT", "Invalid page token.");
    return Respond(200, "OK", body);
  }

  // Recurses through arrays and objects, moving only string values under startTime or endTime
  // keys.
  static void Shift(nlohmann::json& j, std::chrono::seconds shift) {
    if (j.is_array()) {
      for (auto& v : j) Shift(v, shift);
    } else if (j.is_object()) {
      for (auto& [k, v] : j.items()) {
        if ((k == "startTime" || k == "endTime") && v.is_string()) {
          v = FormatTime(ParseTime(v.get<std::string>()).first + shift);
        } else {
          Shift(v, shift);
        }
      }
    }
  }

  // The type is the text between metric.type=" and the next quote; later clauses of the filter are
  // ignored. A recorded "error" is replayed with its own code. A recorded array holds pages:
  // "page-N" picks index N, and every page except the last gets a nextPageToken.
  static Reply Series(Recorded& r, const Settings& s) {
    const std::string filter = r.query["filter"];
    const std::string prefix = "metric.type=\"";
    if (filter.rfind(prefix, 0) != 0) return ApiError(400, "Bad Request", "INVALID_ARGUMENT", "Bad filter.");
    const std::string type = filter.substr(prefix.size(), filter.find('"', prefix.size()) - prefix.size());
    const nlohmann::json all = nlohmann::json::parse(ReadFixture("timeseries.json"));
    if (!all.contains(type)) return ApiError(404, "Not Found", "NOT_FOUND", "No such metric.");
    nlohmann::json answer = all[type];
    if (answer.contains("error")) {
      const int code = answer["error"]["code"];
      return Respond(code, "Error", answer.dump());
    }
    // Several recorded pages: served one by one, linked by page tokens.
    if (answer.is_array()) {
      const std::string token = r.query["pageToken"];
      const size_t n = token.empty() ? 0 : std::stoul(token.substr(5));
      nlohmann::json page = answer.at(n);
      if (n + 1 < answer.size()) page["nextPageToken"] = "page-" + std::to_string(n + 1);
      answer = page;
    }
    std::chrono::seconds shift = s.shift;
    if (s.followNow) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // Now is floored to its minute: 3625 s after kRecordedMinute gives a shift of 3600 s.
      shift = std::chrono::seconds(now / 60 * 60 - kRecordedMinute);
    }
    Shift(answer, shift);
    const Time from = ParseTime(r.query["interval.startTime"]).first;
    const Time to = ParseTime(r.query["interval.endTime"]).first;
    // A point is kept when its end lies after from and at or before to. A series with no such
    // point is left out.
    nlohmann::json kept = nlohmann::json::array();
    for (auto& series : answer["timeSeries"]) {
      nlohmann::json points = nlohmann::json::array();
      for (auto& p : series["points"]) {
        const Time end = ParseTime(p["interval"]["endTime"].get<std::string>()).first;
        if (end > from && end <= to) points.push_back(p);
      }
      if (points.empty()) continue;
      series["points"] = points;
      kept.push_back(series);
    }
    answer["timeSeries"] = kept;
    return Respond(200, "OK", answer.dump());
  }

  // Guards settings_ and requests_. It is mutable so const Requests and CountPath can lock it.
  mutable std::mutex mu_;
  Settings settings_;
  std::vector<Recorded> requests_;
  hb::testing::ScriptedServer server_;
};

}  // namespace hb::gcloud::testing
