/*
 * Finds Google Cloud credentials and turns them into OAuth2 access tokens. FindDefaultCredentials
 * tries an explicit file, then GOOGLE_APPLICATION_CREDENTIALS, then the gcloud well-known file,
 * then the metadata server, and wraps what it finds in a TokenSource subclass. Each subclass's
 * Fetch gets one fresh token: from the metadata server, by exchanging an RS256-signed JWT, or by
 * exchanging a refresh token. TokenSource::Token caches that token until shortly before it expires
 * and lets concurrent callers share one fetch. MetadataClient sends every metadata request over
 * transports that dial quickly and skip any proxy.
 */
#include "cloud/gcloud_auth.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "log/log.hpp"

namespace hb::gcloud {

namespace http = net::http;

namespace {

// Opens metadata connections directly, whatever proxy the agent uses, and
// gives up quickly: outside Google Cloud nothing answers there.
class ShortDialer : public net::Dialer {
 public:
  // The timeout bounds only the dial; response waits are set on the transport that owns this
  // dialer.
  explicit ShortDialer(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  asio::awaitable<net::DialResult> Dial(std::string network, std::string address) override {
    co_return co_await net::Dial(true, std::move(network), std::move(address), timeout_,
                                 std::chrono::milliseconds::zero());
  }

 private:
  std::chrono::milliseconds timeout_;
};

// Reads in binary mode, so the bytes are unchanged. Only a failed open gives an error, carrying
// errno and the path; an empty file gives an empty text.
std::pair<std::string, Error> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", Error::FromErrno("open " + path, errno)};
  std::ostringstream text;
  text << in.rdbuf();
  return {text.str(), Error()};
}

// The status and, from an OAuth error body, its code and description: never
// the body itself, which may echo what was sent.
Error TokenFailure(const http::Response& resp) {
  // resp.status is the full status line text, so the message carries both code and reason.
  std::string text = "oauth2: cannot fetch token: " + resp.status;
  auto [e, err] = DecodeOAuthError(resp.body);
  // The OAuth code is added only when the body decodes and its error field is non-empty.
  if (!err && !e.error.empty()) {
    text += "; error " + text::Quote(e.error);
    if (!e.description.empty()) text += ": " + text::Quote(e.description);
  }
  return Error(text);
}

}  // namespace

// Only the metadata host can be overridden from the environment; every other endpoint keeps its
// default.
Endpoints EndpointsFromEnvironment(const net::Getenv& getenv) {
  Endpoints e;
  if (std::string host = getenv("GCE_METADATA_HOST"); !host.empty()) e.metadataHost = host;
  return e;
}

// Unreserved bytes stay as they are, a space becomes '+', and each other byte becomes %XX in
// uppercase hex. For example "a b/c" gives "a+b%2Fc". A multi-byte UTF-8 character gives one
// escape per byte.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Fields come out in the map's key order, so the output is deterministic. For example {b: "x y",
// a: "1"} gives "a=1&b=x+y". An empty map gives "".
std::string FormEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// The two transports differ only in how long they wait for response headers. Both use the same
// short dial timeout.
MetadataClient::MetadataClient(const Endpoints& endpoints) : host_(endpoints.metadataHost) {
  auto make = [&endpoints](std::chrono::milliseconds responseTimeout) {
    http::Transport::Options o;
    o.dialer = std::make_shared<ShortDialer>(endpoints.metadataDialTimeout);
    o.timeouts.responseHeader = responseTimeout;
    return std::make_shared<http::Transport>(std::move(o));
  };
  probe_ = make(endpoints.metadataProbeTimeout);
  transport_ = make(endpoints.metadataTimeout);
}

// Returns the body with surrounding whitespace trimmed. A transport error, a missing response, a
// non-200 status or a missing Metadata-Flavor: Google reply header each give an empty text and an
// error.
asio::awaitable<std::pair<std::string, Error>> MetadataClient::Get(std::string path, bool probe) {
  http::Request req;
  req.url = "http://" + host_ + "/computeMetadata/v1/" + path;
  req.headers.Set("Metadata-Flavor", "Google");
  // Metadata requests are rare one-offs: the server ends each connection, so
  // no connection lingers on the agent's side (in TIME-WAIT) after a probe.
  req.headers.Set("Connection", "close");
  // The transport's own waits end the request first: the client's overall
  // time-out would warn about cancelling it, and the probe must end quietly.
  http::Client client(probe ? probe_ : transport_, std::chrono::seconds(30));
  http::Result r = co_await client.Do(std::move(req));
  if (r.err) co_return std::pair{std::string(), Error("metadata: " + r.err.Text())};
  if (!r.response) co_return std::pair{std::string(), Error("metadata: no response")};
  if (r.response->statusCode != 200) {
    co_return std::pair{std::string(),
                        Error("metadata: GET " + path + ": " + r.response->status)};
  }
  // A server at that address that does not answer with the metadata header, such as a captive
  // portal, is rejected here.
  if (r.response->headers.Get("Metadata-Flavor") != "Google") {
    co_return std::pair{std::string(), Error("metadata: " + path + ": not a metadata server")};
  }
  co_return std::pair{std::string(text::TrimSpace(r.response->body)), Error()};
}

// Only this call can use the probe transport, which uses the shorter metadataProbeTimeout for
// detecting whether a metadata server exists.
asio::awaitable<std::pair<std::string, Error>> MetadataClient::ProjectID(bool probe) {
  co_return co_await Get("project/project-id", probe);
}

asio::awaitable<std::pair<std::string, Error>> MetadataClient::InstanceName() {
  co_return co_await Get("instance/name");
}

asio::awaitable<std::pair<std::string, Error>> MetadataClient::InstanceID() {
  co_return co_await Get("instance/id");
}

// A fetch error is passed through unchanged; otherwise the body is decoded as an OAuth token
// response.
asio::awaitable<Decoded<AccessToken>> MetadataClient::ServiceAccountToken() {
  auto [body, err] = co_await Get("instance/service-accounts/default/token");
  if (err) co_return Decoded<AccessToken>{{}, err};
  co_return DecodeAccessToken(body);
}

// With no clock given, the system clock is used.
TokenSource::TokenSource(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

asio::awaitable<std::pair<std::string, Error>> TokenSource::Token() {
  // A cached token is reused only while it stays valid for more than kRefreshMargin from now.
  if (!token_.empty() && clock_() + kRefreshMargin < expiry_) co_return std::pair{token_, Error()};
  if (fetching_) {
    // The Signal is copied before waiting because a later fetch replaces fetched_. The waiter then
    // holds the signal of the fetch it joined.
    Signal done = fetched_;
    co_await done.Wait();
    // Waiters read lastErr_ and token_, which the fetching coroutine sets before Close, so they
    // see that fetch's outcome.
    if (lastErr_) co_return std::pair{std::string(), lastErr_};
    co_return std::pair{token_, Error()};
  }
  fetching_ = true;
  // A fresh Signal per fetch, because the previous one is already closed and would not block new
  // waiters.
  fetched_ = Signal();
  Decoded<AccessToken> fetched = co_await Fetch();
  fetching_ = false;
  lastErr_ = fetched.err;
  if (!fetched.err) {
    token_ = fetched.value.token;
    // Without a lifetime the token serves the requests waiting now only.
    expiry_ = clock_() + fetched.value.expiresIn;
    log::Debugf("StackDriver: new %s access token, valid for %v", fetched.value.type, fetched.value.expiresIn);
  }
  // Close comes only after token_ and lastErr_ are set, so woken waiters never read a stale
  // result.
  fetched_.Close();
  if (fetched.err) co_return std::pair{std::string(), fetched.err};
  co_return std::pair{token_, Error()};
}

MetadataTokenSource::MetadataTokenSource(std::shared_ptr<MetadataClient> metadata, Clock clock)
    : TokenSource(std::move(clock)), metadata_(std::move(metadata)) {}

asio::awaitable<Decoded<AccessToken>> MetadataTokenSource::Fetch() {
  co_return co_await metadata_->ServiceAccountToken();
}

// Standard base64, then padding is dropped and '+' and '/' become '-' and '_'. For example
// "ab+/==" becomes "ab-_".
std::string Base64Url(std::string_view data) {
  std::string s = common::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// The claims are valid for one hour. For example, iat 1000 gives exp 4600. The kid header is set
// only when the key has an ID.
std::pair<std::string, Error> SignJwt(const CredentialsFile& key, const std::string& scope,
                                      std::chrono::system_clock::time_point now) {
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.privateKeyId.empty()) header["kid"] = key.privateKeyId;
  const nlohmann::json claims = {
      {"iss", key.clientEmail}, {"scope", scope}, {"aud", key.tokenUri}, {"iat", iat}, {"exp", iat + 3600}};
  const std::string signingInput = Base64Url(header.dump()) + "." + Base64Url(claims.dump());

  BIO* bio = BIO_new_mem_buf(key.privateKey.data(), static_cast<int>(key.privateKey.size()));
  // The PEM must be unencrypted: no passphrase callback is given.
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (pkey == nullptr) return {"", Error("private key: not a PEM private key")};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig;
  size_t len = 0;
  // The first EVP_DigestSign call, with a null buffer, only reports the signature size. The second
  // call writes the signature, and len is then trimmed to the bytes actually written.
  bool ok = ctx != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA &&
            EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signingInput.data()),
                           signingInput.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A non-RSA key fails here, as do a failed context allocation and a failed signing step.
  if (!ok) return {"", Error("private key: cannot sign with RS256 (an RSA key is needed)")};
  return {signingInput + "." + Base64Url(sig), Error()};
}

asio::awaitable<Decoded<AccessToken>> ExchangeForToken(std::string url, std::map<std::string, std::string> form) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = FormEncode(form);
  http::Client client(nullptr, std::chrono::seconds(30));
  http::Result r = co_await client.Do(std::move(req));
  if (r.err) co_return Decoded<AccessToken>{{}, Error("oauth2: cannot fetch token: " + r.err.Text())};
  if (!r.response) co_return Decoded<AccessToken>{{}, Error("oauth2: cannot fetch token: no response")};
  // Any status outside 2xx is reported through TokenFailure, without the raw body.
  if (r.response->statusCode < 200 || r.response->statusCode > 299) {
    co_return Decoded<AccessToken>{{}, TokenFailure(*r.response)};
  }
  Decoded<AccessToken> t = DecodeAccessToken(r.response->body);
  if (t.err) t.err = Error("oauth2: cannot fetch token: " + t.err.Text());
  co_return t;
}

// The clock is copied into the base so that it can still be moved into now_. The base then checks
// expiry with the same clock that stamps the JWT.
ServiceAccountTokenSource::ServiceAccountTokenSource(CredentialsFile key, std::string scope, Clock clock)
    : TokenSource(clock), key_(std::move(key)), scope_(std::move(scope)), now_(std::move(clock)) {
  // With no clock given, JWTs are stamped with the system clock.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

asio::awaitable<Decoded<AccessToken>> ServiceAccountTokenSource::Fetch() {
  auto [jwt, err] = SignJwt(key_, scope_, now_());
  if (err) co_return Decoded<AccessToken>{{}, err};
  std::map<std::string, std::string> form{{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                          {"assertion", std::move(jwt)}};
  co_return co_await ExchangeForToken(key_.tokenUri, std::move(form));
}

// The refresh token is exchanged at tokenUrl_, not at any token URI in the file.
UserTokenSource::UserTokenSource(CredentialsFile user, std::string tokenUrl, Clock clock)
    : TokenSource(std::move(clock)), user_(std::move(user)), tokenUrl_(std::move(tokenUrl)) {}

asio::awaitable<Decoded<AccessToken>> UserTokenSource::Fetch() {
  std::map<std::string, std::string> form{{"grant_type", "refresh_token"},
                                          {"client_id", user_.clientId},
                                          {"client_secret", user_.clientSecret},
                                          {"refresh_token", user_.refreshToken}};
  co_return co_await ExchangeForToken(tokenUrl_, std::move(form));
}

// service_account needs client_email and private_key; authorized_user needs refresh_token. Any
// other type is an error that quotes the type.
std::pair<std::optional<Credentials>, Error> CredentialsFromJson(std::string_view json, const Endpoints& endpoints) {
  auto [f, err] = DecodeCredentialsFile(json);
  if (err) return {std::nullopt, err};
  Credentials c;
  if (f.type == "service_account") {
    if (f.clientEmail.empty() || f.privateKey.empty()) {
      return {std::nullopt, Error("service account key: client_email or private_key missing")};
    }
    // A key file without token_uri falls back to the user token URL.
    if (f.tokenUri.empty()) f.tokenUri = endpoints.userTokenUrl;
    c.projectId = f.projectId;
    c.source = "service account " + f.clientEmail;
    c.tokens = std::make_shared<ServiceAccountTokenSource>(std::move(f), kMonitoringReadScope);
    return {std::move(c), Error()};
  }
  if (f.type == "authorized_user") {
    if (f.refreshToken.empty()) return {std::nullopt, Error("user credentials: refresh_token missing")};
    // User credentials take their project from quota_project_id, which may be empty.
    c.projectId = f.quotaProjectId;
    c.source = "user credentials";
    c.tokens = std::make_shared<UserTokenSource>(std::move(f), endpoints.userTokenUrl);
    return {std::move(c), Error()};
  }
  return {std::nullopt, Error("unknown credential type: " + text::Quote(f.type))};
}

asio::awaitable<std::pair<std::optional<Credentials>, Error>> FindDefaultCredentials(
    Endpoints endpoints, net::Getenv getenv, std::string file, std::shared_ptr<MetadataClient> metadata) {
  using Found = std::pair<std::optional<Credentials>, Error>;
  auto fromFile = [&endpoints](const std::string& path) -> Found {
    auto [json, err] = ReadWholeFile(path);
    if (err) return {std::nullopt, err};
    return CredentialsFromJson(json, endpoints);
  };
  // An explicit file is final: its errors come back without the environment-variable or
  // well-known-file prefixes and never fall through to later sources.
  if (!file.empty()) co_return fromFile(file);
  if (std::string env = getenv("GOOGLE_APPLICATION_CREDENTIALS"); !env.empty()) {
    Found f = fromFile(env);
    if (f.second) {
      f.second = Error("google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable: " +
                       f.second.Text());
    }
    co_return f;
  }
  std::string dir = getenv("CLOUDSDK_CONFIG");
  // CLOUDSDK_CONFIG wins; otherwise HOME/.config/gcloud is used. With neither set, the well-known
  // file is skipped.
  if (dir.empty() && !getenv("HOME").empty()) dir = getenv("HOME") + "/.config/gcloud";
  if (!dir.empty()) {
    const std::string wellKnown = dir + "/application_default_credentials.json";
    std::error_code ec;
    // An error while checking existence counts as a missing file, so the search goes on to the
    // metadata server.
    if (std::filesystem::exists(wellKnown, ec)) {
      Found f = fromFile(wellKnown);
      if (f.second) f.second = Error("google: error getting credentials using well-known file (" + wellKnown + "): " +
                                     f.second.Text());
      co_return f;
    }
  }
  // The probe transport makes the check fail fast off Google Cloud. The project ID found here
  // becomes the credentials' project.
  auto [project, err] = co_await metadata->ProjectID(true);
  if (err) {
    log::Debugf("StackDriver: no metadata server: %s", err);
    // The probe's error is only logged; callers get the fixed kNoDefaultCredentials error.
    co_return Found{std::nullopt, Error(kNoDefaultCredentials)};
  }
  Credentials c;
  c.projectId = project;
  c.source = "metadata server";
  c.tokens = std::make_shared<MetadataTokenSource>(metadata);
  co_return Found{std::move(c), Error()};
}

}  // namespace hb::gcloud
