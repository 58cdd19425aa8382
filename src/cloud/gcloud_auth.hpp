// Who the agent is on Google Cloud: the Compute Engine metadata service and
// the default-credentials lookup (a credentials file named by
// GOOGLE_APPLICATION_CREDENTIALS, gcloud's user credentials, then the metadata
// server), each giving a project ID and a source of access tokens.
//
// Access tokens, refresh tokens and private keys are secrets: they go into
// request headers and bodies only, never into an error text or a log line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/gcloud_json.hpp"
#include "common/error.hpp"
#include "net/http.hpp"
#include "net/proxy.hpp"
#include "runtime/signal.hpp"

namespace hb::gcloud {

namespace asio = boost::asio;

// Where the Google services are reached. Tests point them at a loopback
// stand-in.
struct Endpoints {
  // host[:port] of the metadata server, reached over plain HTTP.
  std::string metadataHost = "169.254.169.254";
  // Base of the Monitoring API: scheme, host and port, no trailing "/".
  std::string monitoringBase = "https://monitoring.googleapis.com";
  // Token endpoint for user credentials, which name none themselves.
  std::string userTokenUrl = "https://oauth2.googleapis.com/token";
  // Outside Google Cloud nothing answers at the metadata address: these keep
  // the discovery that finds out short.
  std::chrono::milliseconds metadataDialTimeout{1000};
  std::chrono::milliseconds metadataProbeTimeout{1500};
  // Later metadata requests (tokens, instance facts) on a known server.
  std::chrono::milliseconds metadataTimeout{5000};
};

// The endpoints with GCE_METADATA_HOST applied, as Google's own clients
// honour it.
Endpoints EndpointsFromEnvironment(const net::Getenv& getenv);

// "x+y%2F1": a query or form value, with only the unreserved characters
// kept.
std::string QueryEscape(std::string_view s);
// "a=1&b=x+y": application/x-www-form-urlencoded, keys in order.
std::string FormEncode(const std::map<std::string, std::string>& fields);

class MetadataClient {
 public:
  explicit MetadataClient(const Endpoints& endpoints);

  // The text at computeMetadata/v1/<path>, trimmed. `probe` asks with the
  // short time-out used before the server is known to exist.
  asio::awaitable<std::pair<std::string, Error>> Get(std::string path, bool probe = false);
  asio::awaitable<std::pair<std::string, Error>> ProjectID(bool probe = false);
  asio::awaitable<std::pair<std::string, Error>> InstanceName();
  asio::awaitable<std::pair<std::string, Error>> InstanceID();
  // The default service account's access token.
  asio::awaitable<Decoded<AccessToken>> ServiceAccountToken();

 private:
  std::string host_;
  std::shared_ptr<net::http::Transport> probe_;
  std::shared_ptr<net::http::Transport> transport_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Hands out a valid access token, fetching a new one when the cached one is
// missing or close to its expiry. Tasks asking while a fetch is under way
// share its outcome instead of fetching again.
class TokenSource {
 public:
  // A token is renewed this long before it runs out.
  static constexpr std::chrono::seconds kRefreshMargin{60};

  explicit TokenSource(Clock clock = {});
  virtual ~TokenSource() = default;
  asio::awaitable<std::pair<std::string, Error>> Token();
  // Forgets the cached token (after the service refused it).
  void Invalidate() { token_.clear(); }

 protected:
  virtual asio::awaitable<Decoded<AccessToken>> Fetch() = 0;

 private:
  Clock clock_;
  std::string token_;
  std::chrono::system_clock::time_point expiry_{};
  bool fetching_ = false;
  Signal fetched_;  // closed when the fetch under way ends
  Error lastErr_;   // how the last fetch ended
};

class MetadataTokenSource : public TokenSource {
 public:
  MetadataTokenSource(std::shared_ptr<MetadataClient> metadata, Clock clock = {});

 protected:
  asio::awaitable<Decoded<AccessToken>> Fetch() override;

 private:
  std::shared_ptr<MetadataClient> metadata_;
};

// Signs a JWT with the key file's private key (RS256) and exchanges it for an
// access token at the key file's token URI.
class ServiceAccountTokenSource : public TokenSource {
 public:
  ServiceAccountTokenSource(CredentialsFile key, std::string scope, Clock clock = {});

 protected:
  asio::awaitable<Decoded<AccessToken>> Fetch() override;

 private:
  CredentialsFile key_;
  std::string scope_;
  Clock now_;
};

// Exchanges gcloud's refresh token for access tokens.
class UserTokenSource : public TokenSource {
 public:
  UserTokenSource(CredentialsFile user, std::string tokenUrl, Clock clock = {});

 protected:
  asio::awaitable<Decoded<AccessToken>> Fetch() override;

 private:
  CredentialsFile user_;
  std::string tokenUrl_;
};

// The header.claims.signature JWT of a service account, signed with RS256.
std::pair<std::string, Error> SignJwt(const CredentialsFile& key, const std::string& scope,
                                      std::chrono::system_clock::time_point now);
// Unpadded base64url (RFC 4648 section 5).
std::string Base64Url(std::string_view data);

// Posts a form to an OAuth token endpoint and decodes the answer. Error texts
// carry the status and the endpoint's error code and description only.
asio::awaitable<Decoded<AccessToken>> ExchangeForToken(std::string url, std::map<std::string, std::string> form);

struct Credentials {
  std::string projectId;
  std::shared_ptr<TokenSource> tokens;
  std::string source;  // where they came from, for the log
};

// Scope asked for in service-account tokens.
inline constexpr const char* kMonitoringReadScope = "https://www.googleapis.com/auth/monitoring.read";

// The error text when no source has credentials; callers recognise it by
// "could not find default credentials".
inline constexpr const char* kNoDefaultCredentials =
    "google: could not find default credentials. See "
    "https://cloud.google.com/docs/authentication/external/set-up-adc for more information";

// Credentials from `file` when given, else by the default lookup: the file
// named by GOOGLE_APPLICATION_CREDENTIALS, gcloud's user credentials under
// $CLOUDSDK_CONFIG or $HOME/.config/gcloud, then the metadata server.
asio::awaitable<std::pair<std::optional<Credentials>, Error>> FindDefaultCredentials(
    Endpoints endpoints, net::Getenv getenv, std::string file, std::shared_ptr<MetadataClient> metadata);

// Credentials from the JSON of a credentials file.
std::pair<std::optional<Credentials>, Error> CredentialsFromJson(std::string_view json, const Endpoints& endpoints);

}  // namespace hb::gcloud
