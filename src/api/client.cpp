/*
 * Sends every API request of the agent through one routine and keeps the per-process bookkeeping
 * around it. NewClient builds each client and records it in a process-wide registry, so the free
 * GetStats can add up the request and byte counters of all clients. makeRequest turns a JSON body
 * into a compressed Stream, builds the URL and headers, hands the request to the replaceable doer,
 * then parses or streams the reply into the caller's result target. count runs after each exchange
 * that reaches the doer, whether it failed or not.
 */
#include "api/client.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/gzip.hpp"
#include "log/format.hpp"
#include "net/text.hpp"

namespace hb::api {

namespace {

// Largest decompressed payload unGzipPayload accepts.
constexpr std::size_t kMaxPayload = 256u << 20;
// Bytes of an unexpected payload shown in the warning.
constexpr std::size_t kPayloadPreview = 50;

// Guards the registry: the free GetStats holds it while it takes each client's own statsMux_.
std::mutex& registryMux() {
  static std::mutex m;
  return m;
}

// Holds a shared_ptr to every client NewClient builds; nothing in this file removes one, so
// registered clients stay alive for GetStats.
std::vector<std::shared_ptr<Client>>& registry() {
  static std::vector<std::shared_ptr<Client>> clients;
  return clients;
}

// Form encoding of one key or value: letters, digits and "-_.~" stay, a space
// becomes "+", everything else "%XX".
void appendEscaped(std::string& out, std::string_view s) {
  // Upper-case digits, so "a b/c" becomes "a+b%2Fc": '/' is 0x2F, giving nibbles 2 and F.
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
        b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0xf];
    }
  }
}

// The request as the HTTP layer would refuse to build it: a method that is
// not a token, or control characters in the URL.
Error checkRequest(const std::string& method, const std::string& url) {
  // An empty method is refused as well as one with a character that is not a token character.
  if (method.empty() || !std::all_of(method.begin(), method.end(), net::IsTokenChar)) {
    return Error(log::Sprintf("net/http: invalid method %q", method));
  }
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    // The URL is redacted before it goes into the message, since it may carry query values.
    if (b < 0x20 || b == 0x7f) return Error(log::Sprintf("parse %q: net/url: invalid control character in URL", net::RedactURL(url)));
  }
  return Error();
}

// First path segment, the key of the byte counters.
std::string counterKey(const std::string& path) {
  // For "/hosts/42" end is 6 and the key is "hosts"; for "/hosts" the key runs to the end of the
  // path.
  std::string key;
  if (path.size() > 1 && path[0] == '/') {
    const std::size_t end = path.find('/', 1);
    key = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  // An empty path, "/", a path without a leading slash or "//x" all fall back to the key "_".
  return key.empty() ? "_" : key;
}

}  // namespace

std::string& BaseURI() {
  static std::string uri(kDefaultBaseURI);
  return uri;
}

std::string UserAgent() { return "hb-api-client/" + std::string(ClientVersion); }

Error DoNotFollowRedirects(const net::http::Request&, const net::http::Response&) {
  return Error("api-client does not follow HTTP redirects");
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kMarker = "X-Hb-Meta-";
  std::map<std::string, std::string> meta;
  // The marker is searched anywhere in the canonical name and cut out, so "X-Hb-Meta-Region" gives
  // the key "Region"; emplace keeps the first header when two names reduce to the same key.
  for (const auto& h : headers.All()) {
    std::string name = net::http::CanonicalHeaderKey(h.name);
    const std::size_t at = name.find(kMarker);
    if (at == std::string::npos) continue;
    name.erase(at, kMarker.size());
    meta.emplace(std::move(name), h.value);  // the first value of the header
  }
  return meta;
}

Client::Client(std::string token)
    : http_(nullptr, std::chrono::seconds(60), &DoNotFollowRedirects), token_(std::move(token)) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = UserAgent();
  net::http::Client* http = &http_;
  // The doer calls through a pointer to this object's http_, which is why a client is built only
  // in place and never copied; SetDoer replaces it.
  doer_ = [http](net::http::Request req) { return http->Do(std::move(req)); };
}

std::shared_ptr<Client> NewClient(std::string token) {
  // Plain new because the constructor is private and NewClient is its friend.
  std::shared_ptr<Client> c(new Client(std::move(token)));
  std::lock_guard lock(registryMux());
  registry().push_back(c);
  return c;
}

Stats Client::GetStats() const {
  std::lock_guard lock(statsMux_);
  Stats s;
  s.requests = requestCount_;
  s.bytesSent = bytesSent_;
  // bytes is the sum over every path key, so it matches the per-key map taken under the same lock.
  for (const auto& [key, n] : bytesSent_) s.bytes += n;
  return s;
}

Stats GetStats() {
  std::lock_guard lock(registryMux());
  Stats total;
  for (const auto& c : registry()) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    // Per-key totals merge across clients, so two clients sending to "/hosts" add into one "hosts"
    // entry.
    for (const auto& [key, n] : s.bytesSent) total.bytesSent[key] += n;
  }
  return total;
}

void Client::count(const std::string& path, std::uint64_t bytes) {
  std::lock_guard lock(statsMux_);
  ++requestCount_;
  // Every call counts one request; a key gets an entry only when bytes were sent.
  if (bytes > 0) bytesSent_[counterKey(path)] += bytes;
}

std::string Client::buildQueryString(const QueryMap& query) {
  // An absent map and an empty one both give no "?", so the URL ends with the path.
  if (!query || query->empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : *query) {
    if (!first) out += '&';
    first = false;
    appendEscaped(out, k);
    out += '=';
    appendEscaped(out, v);
  }
  return out;
}

std::pair<Stream, Error> Client::streamJson(const nlohmann::json& value) {
  auto [text, err] = json::Marshal(value);
  if (err) return {Stream{}, err};
  return {Stream{std::move(text), "application/json", "", true}, Error()};
}

std::pair<std::string, Error> Client::gzipStream(const Stream& stream) const {
  return common::Gzip(stream.data, compressionLevel_);
}

std::pair<std::string, Error> Client::unGzipPayload(std::string_view data) const {
  return common::Gunzip(data, kMaxPayload);
}

boost::asio::awaitable<Reply> Client::makeRequest(std::string method, std::string path, QueryMap query, Body body,
                                                  ResultTarget result) {
  // Dry-run writes return before encoding, sending or count, so they add nothing to the
  // statistics.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    net::http::Response synthetic;
    synthetic.statusCode = 200;
    synthetic.status = "200 OK";
    synthetic.contentLength = 0;
    co_return Reply{ApiResponse(std::move(synthetic)), Error()};
  }

  // A JSON body is encoded once and the call repeats with the resulting Stream, which takes the
  // branch below.
  if (const auto* value = std::get_if<nlohmann::json>(&body)) {
    auto [stream, err] = streamJson(*value);
    if (err) co_return Reply{std::nullopt, err};
    Body encoded = std::move(stream);
    Reply reply = co_await makeRequest(std::move(method), std::move(path), std::move(query), std::move(encoded),
                                       std::move(result));
    co_return reply;
  }

  std::string contentType = "application/json";
  std::string contentEncoding;
  std::string payload;
  std::uint64_t bytes = 0;
  // Any other body leaves the payload empty with the JSON content type.
  if (auto* stream = std::get_if<Stream>(&body)) {
    contentType = stream->contentType;
    contentEncoding = stream->contentEncoding;
    if (gzipEnabled_ && stream->gzipIt) {
      auto [packed, err] = gzipStream(*stream);
      if (err) co_return Reply{std::nullopt, err};
      payload = std::move(packed);
      contentEncoding = "gzip";
      // With gzip the counted bytes are the compressed size.
      bytes = payload.size();
    } else {
      payload = std::move(stream->data);
    }
  }

  net::http::Request req;
  req.method = method;
  // The path is appended as it is, so it carries its own leading slash: "/hosts" with query
  // {"a":"1"} gives BaseURI + "/v2/hosts?a=1".
  req.url = log::Sprintf("%s/%s%s%s", BaseURI(), APIVersion, path, buildQueryString(query));
  if (Error err = checkRequest(req.method, req.url)) co_return Reply{std::nullopt, err};
  req.body = std::move(payload);
  const std::uint64_t sentLength = req.body.size();

  for (const auto& [name, value] : Headers) req.headers.Set(net::http::CanonicalHeaderKey(name), value);
  // Set after the shared Headers, so these values win over any same-named entry there.
  req.headers.Set("Content-Type", contentType);
  if (!contentEncoding.empty()) req.headers.Set("Content-Encoding", contentEncoding);
  if (const auto* writer = std::get_if<StreamWriter>(&result)) {
    // A stream target's Accept replaces the default "application/json".
    if (!writer->contentType.empty()) req.headers.Set("Accept", writer->contentType);
    if (!writer->contentEncoding.empty()) req.headers.Set("Accept-Encoding", writer->contentEncoding);
  }

  // The HTTP client bounds the whole exchange with its own time-out.
  Doer doer = doer_;
  // The local copy keeps the callable alive across the suspension even if SetDoer replaces doer_
  // meanwhile.
  net::http::Result res = co_await doer(std::move(req));

  std::optional<ApiResponse> resp;
  Error err = res.err;
  if (res.response) {
    resp.emplace(std::move(*res.response));
  } else if (!err) {
    err = Error("HTTP nil response");
  }
  if (bytes == 0 && sentLength > 0) bytes = sentLength;

  // A status above 299 becomes the error, but the body is still read below.
  if (!err && resp && resp->statusCode > 299) {
    err = Error(log::Sprintf("HTTP Status Code: %s [sending %d bytes]", resp->status, bytes));
  }

  bool consumed = false;
  // A contentLength that is not 0 (an unknown length included) means the body is read; HEAD
  // replies never are.
  if (resp && !std::holds_alternative<NoResult>(result) && resp->contentLength != 0 && method != "HEAD") {
    consumed = true;
    Error readErr;
    bool eof = false;
    if (const auto* writer = std::get_if<StreamWriter>(&result)) {
      if (writer->write) writer->write(resp->body);
    } else {
      json::Parsed parsed = json::ParseOne(resp->body);
      eof = parsed.eof;
      const JsonInto& into = std::get<JsonInto>(result);
      if (parsed.err) {
        readErr = parsed.err;
      } else if (into) {
        readErr = into(parsed.value);
      }
    }
    // A parse or target error is kept only when no earlier error exists, and a blank body is
    // ignored unless the reply announced a positive length.
    if (readErr && !err && (!eof || resp->contentLength > 0)) err = readErr;
  }

  count(path, bytes);

  // Only a body nobody asked for is logged: its full size and up to 50 bytes with every
  // non-printable byte shown as '.'.
  if (resp && !err && !consumed && log_ && !resp->body.empty()) {
    const std::string& b = resp->body;
    std::string preview = b.substr(0, kPayloadPreview);
    for (char& c : preview) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 32 || u > 126) c = '.';
    }
    log_(log::Sprintf("%s %s unexpected payload[%d] %q", method, path, b.size(), preview));
  }
  co_return Reply{std::move(resp), err};
}

}  // namespace hb::api
