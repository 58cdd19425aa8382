// Credentials, metadata and the Monitoring API client against the loopback
// stand-in; the monitor's ways of ending before it polls.
#include "cloud/gcloud_auth.hpp"
#include "cloud/gcloud_monitor.hpp"
#include "cloud/gcloud_monitoring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <mutex>

#include "gcloud_standin.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"
#include "support/temp_dir.hpp"

namespace hb::gcloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::GcloudStandin;

using Env = std::map<std::string, std::string>;
net::Getenv EnvOf(Env env) {
  return [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

Endpoints StandinEndpoints(const GcloudStandin& s) {
  Endpoints e;
  e.metadataHost = s.HostPort();
  e.monitoringBase = s.Base();
  e.userTokenUrl = s.Base() + "/token";
  return e;
}

// An RSA key pair made for the test: private and public PEM.
std::pair<std::string, std::string> MakeRsaKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  auto pem = [key](bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (priv) {
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(bio, key);
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  std::pair<std::string, std::string> out{pem(true), pem(false)};
  EVP_PKEY_free(key);
  return out;
}

std::string ServiceAccountJson(const std::string& privatePem, const std::string& tokenUri) {
  return nlohmann::json{{"type", "service_account"},
                        {"project_id", "key-project"},
                        {"private_key_id", "4f1d"},
                        {"private_key", privatePem},
                        {"client_email", "agent@key-project.iam.gserviceaccount.com"},
                        {"token_uri", tokenUri}}
      .dump();
}

// Log lines written while it lives, at debug level.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::LogLevel::Debug);
    log::UseOutput([lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->text += line;
    });
  }
  ~LogCapture() {
    log::SetLevel(log::LogLevel::Info);
    log::UseStderr();
  }
  std::string Text() const {
    std::lock_guard lock(lines_->mu);
    return lines_->text;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

struct Found {
  std::optional<Credentials> creds;
  Error err;
  std::string token;
  Error tokenErr;
};

// The default lookup, then one token from what it found.
Found Lookup(const Endpoints& e, Env env, std::string file = "") {
  return RunToCompletion([](Endpoints e, net::Getenv getenv, std::string file) -> asio::awaitable<Found> {
    Found f;
    auto metadata = std::make_shared<MetadataClient>(e);
    auto [c, err] = co_await FindDefaultCredentials(e, getenv, file, metadata);
    f.creds = std::move(c);
    f.err = err;
    if (f.creds) {
      auto [t, terr] = co_await f.creds->tokens->Token();
      f.token = t;
      f.tokenErr = terr;
    }
    co_return f;
  }(e, EnvOf(std::move(env)), std::move(file)));
}

TEST(GcloudMetadata, AnswersWithTheFlavorHeader) {
  GcloudStandin standin;
  MetadataClient md(StandinEndpoints(standin));
  auto [project, instance, id, token] = RunToCompletion(
      [](MetadataClient* md) -> asio::awaitable<std::tuple<std::string, std::string, std::string, AccessToken>> {
        auto p = co_await md->ProjectID();
        auto n = co_await md->InstanceName();
        auto i = co_await md->InstanceID();
        auto t = co_await md->ServiceAccountToken();
        co_return std::tuple{p.first, n.first, i.first, t.value};
      }(&md));
  EXPECT_EQ(project, "hb-demo-project");
  EXPECT_EQ(instance, "db-host-1");
  EXPECT_EQ(id, "4520031799277581759");
  EXPECT_EQ(token.token, "ya29.standin-access-SECRET");
  EXPECT_EQ(token.expiresIn, std::chrono::seconds(3599));
  for (const auto& r : standin.Requests()) {
    EXPECT_EQ(r.headers.at("metadata-flavor"), "Google") << r.path;
    // The server closes: no connection of the probe lingers in TIME-WAIT
    // on the agent's side.
    EXPECT_EQ(r.headers.at("connection"), "close") << r.path;
  }
}

TEST(GcloudCredentials, ServiceAccountKeyNamedByTheEnvironment) {
  GcloudStandin standin;
  hb::testing::TempDir dir("hb-gcloud");
  auto [privatePem, publicPem] = MakeRsaKey();
  standin.Update([&](GcloudStandin::Settings& s) { s.publicKeyPem = publicPem; });
  std::ofstream(dir.File("key.json")) << ServiceAccountJson(privatePem, standin.Base() + "/token");

  Found f = Lookup(StandinEndpoints(standin),
                   {{"GOOGLE_APPLICATION_CREDENTIALS", dir.File("key.json")}, {"HOME", dir.path().string()}});
  ASSERT_FALSE(f.err) << f.err.Text();
  EXPECT_EQ(f.creds->projectId, "key-project");
  // The stand-in checked the signature with the public key.
  ASSERT_FALSE(f.tokenErr) << f.tokenErr.Text();
  EXPECT_EQ(f.token, "ya29.standin-access-SECRET");
  EXPECT_EQ(standin.CountPath("/computeMetadata"), 0);

  auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto form = testing::ParseForm(requests[0].body);
  EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const std::string jwt = form["assertion"];
  const size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  std::string claims64 = jwt.substr(dot1 + 1, dot2 - dot1 - 1);
  for (char& c : claims64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (claims64.size() % 4) claims64 += '=';
  auto claims = nlohmann::json::parse(common::Base64Decode(claims64).first);
  EXPECT_EQ(claims["iss"], "agent@key-project.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], standin.Base() + "/token");
  EXPECT_EQ(claims["scope"], kMonitoringReadScope);
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);

  // A key the service does not know is refused, and the refusal says why
  // without quoting the assertion.
  auto [otherPrivate, otherPublic] = MakeRsaKey();
  std::ofstream(dir.File("other.json")) << ServiceAccountJson(otherPrivate, standin.Base() + "/token");
  Found refused = Lookup(StandinEndpoints(standin), {{"GOOGLE_APPLICATION_CREDENTIALS", dir.File("other.json")}});
  ASSERT_FALSE(refused.err);
  EXPECT_THAT(refused.tokenErr.Text(), HasSubstr("400 Bad Request; error \"invalid_grant\": \"Invalid JWT Signature.\""));
  EXPECT_THAT(refused.tokenErr.Text(), Not(HasSubstr(jwt.substr(0, 20))));
}

TEST(GcloudCredentials, LookupOrderAndFailures) {
  GcloudStandin standin;
  hb::testing::TempDir dir("hb-gcloud");
  const Endpoints e = StandinEndpoints(standin);
  std::filesystem::create_directories(dir.path() / "home/.config/gcloud");
  std::ofstream(dir.path() / "home/.config/gcloud/application_default_credentials.json")
      << R"({"type":"authorized_user","client_id":"cid.apps.googleusercontent.com","client_secret":"d-FL95Q",
             "refresh_token":"1//standin-refresh-SECRET","quota_project_id":"user-project"})";
  std::ofstream(dir.File("bad-type.json")) << R"({"type":"external_account"})";

  // gcloud's user credentials under HOME come before the metadata server.
  Found user = Lookup(e, {{"HOME", (dir.path() / "home").string()}});
  ASSERT_FALSE(user.err) << user.err.Text();
  EXPECT_EQ(user.creds->projectId, "user-project");
  EXPECT_EQ(user.token, "ya29.standin-access-SECRET");
  auto form = testing::ParseForm(standin.Requests().back().body);
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["client_id"], "cid.apps.googleusercontent.com");
  EXPECT_EQ(standin.CountPath("/computeMetadata"), 0);

  // CLOUDSDK_CONFIG names gcloud's directory instead.
  Found sdk = Lookup(e, {{"HOME", "/nonexistent"}, {"CLOUDSDK_CONFIG", (dir.path() / "home/.config/gcloud").string()}});
  EXPECT_EQ(sdk.creds->projectId, "user-project");

  // Nothing on disk: the metadata server.
  Found md = Lookup(e, {{"HOME", dir.path().string()}});
  ASSERT_FALSE(md.err) << md.err.Text();
  EXPECT_EQ(md.creds->projectId, "hb-demo-project");
  EXPECT_EQ(md.token, "ya29.standin-access-SECRET");

  // A named file that is missing or of an unknown kind fails the lookup.
  Found missing = Lookup(e, {{"GOOGLE_APPLICATION_CREDENTIALS", dir.File("nope.json")}});
  EXPECT_THAT(missing.err.Text(), HasSubstr("using GOOGLE_APPLICATION_CREDENTIALS environment variable: open"));
  Found badType = Lookup(e, {}, dir.File("bad-type.json"));
  EXPECT_THAT(badType.err.Text(), HasSubstr("unknown credential type: \"external_account\""));
}

// Outside Google Cloud the lookup ends quickly with the "could not find"
// text, whether the metadata address refuses or never answers.
TEST(GcloudCredentials, NoMetadataServerEndsQuickly) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // listens, never accepts
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int closedPort = closed.local_endpoint().port();
  closed.close();
  for (const std::string& host :
       {"127.0.0.1:" + std::to_string(closedPort), "127.0.0.1:" + std::to_string(silent.local_endpoint().port())}) {
    LogCapture logs;
    Endpoints e;
    e.metadataHost = host;
    const auto started = std::chrono::steady_clock::now();
    Found f = Lookup(e, {{"HOME", "/nonexistent"}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(f.creds);
    EXPECT_THAT(f.err.Text(), HasSubstr("could not find default credentials")) << host;
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << host;
    EXPECT_THAT(logs.Text(), Not(HasSubstr("[WARN]"))) << logs.Text();
    EXPECT_THAT(logs.Text(), Not(HasSubstr("[ERROR]"))) << logs.Text();
  }
}

class GcloudApi : public ::testing::Test {
 protected:
  GcloudStandin standin;
};

asio::awaitable<std::pair<std::vector<PlainMetricDescriptor>, RpcError>> ListCompute(MetricClient& c) {
  co_return co_await c.ListMetricDescriptors("projects/hb-demo-project",
                                             R"(metric.type=starts_with("compute.googleapis.com/"))",
                                             std::chrono::seconds(10));
}

TEST_F(GcloudApi, DescriptorsFollowedThroughTheirPages) {
  auto [list, err] = RunToCompletion([](Endpoints e) -> asio::awaitable<decltype(ListCompute(std::declval<MetricClient&>()).await_resume())> {
    auto md = std::make_shared<MetadataClient>(e);
    MetricClient client(e.monitoringBase, std::make_shared<MetadataTokenSource>(md));
    co_return co_await ListCompute(client);
  }(StandinEndpoints(standin)));
  ASSERT_FALSE(err) << err.err.Text();
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[0].Type, "compute.googleapis.com/instance/cpu/utilization");
  EXPECT_EQ(list[5], (PlainMetricDescriptor{"compute.googleapis.com/instance/memory/balloon/ram_used", "By", "INT64",
                                             "GAUGE"}));
  auto requests = standin.Requests();
  std::vector<std::string> pages;
  for (const auto& r : requests) {
    if (!r.path.ends_with("/metricDescriptors")) continue;
    pages.push_back(r.query.count("pageToken") ? r.query.at("pageToken") : "");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer ya29.standin-access-SECRET");
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"", "page-2"}));
  // One token for both pages.
  EXPECT_EQ(standin.CountPath("/computeMetadata/v1/instance/service-accounts"), 1);
}

TEST_F(GcloudApi, RepeatedPageTokenEndsTheListing) {
  standin.Update([](GcloudStandin::Settings& s) { s.loopPages = true; });
  auto [list, err] = RunToCompletion([](Endpoints e) -> asio::awaitable<decltype(ListCompute(std::declval<MetricClient&>()).await_resume())> {
    auto md = std::make_shared<MetadataClient>(e);
    MetricClient client(e.monitoringBase, std::make_shared<MetadataTokenSource>(md));
    co_return co_await ListCompute(client);
  }(StandinEndpoints(standin)));
  EXPECT_EQ(err.code, Code::Internal);
  EXPECT_THAT(err.err.Text(), HasSubstr("page token repeated"));
  EXPECT_EQ(standin.CountPath("/v3/"), 2);
}

struct SeriesAnswer {
  std::vector<TimeSeries> series;
  RpcError err;
};

SeriesAnswer Series(const GcloudStandin& standin, const std::string& type, std::string token = "") {
  return RunToCompletion([](Endpoints e, std::string type, std::string token) -> asio::awaitable<SeriesAnswer> {
    std::shared_ptr<TokenSource> tokens;
    auto md = std::make_shared<MetadataClient>(e);
    tokens = std::make_shared<MetadataTokenSource>(md);
    if (!token.empty()) {
      // A fixed token the stand-in does not know.
      struct Fixed : TokenSource {
        explicit Fixed(std::string t) : t_(std::move(t)) {}
        asio::awaitable<Decoded<AccessToken>> Fetch() override { co_return Decoded<AccessToken>{{t_, "Bearer", std::chrono::hours(1)}, Error()}; }
        std::string t_;
      };
      tokens = std::make_shared<Fixed>(token);
    }
    MetricClient client(e.monitoringBase, tokens);
    const Time end = Time(std::chrono::seconds(testing::kRecordedMinute));
    auto [s, err] = co_await client.ListTimeSeries("projects/hb-demo-project", "metric.type=\"" + type + "\"",
                                                   end - std::chrono::minutes(5), end, std::chrono::seconds(10));
    co_return SeriesAnswer{std::move(s), err};
  }(StandinEndpoints(standin), type, token));
}

TEST_F(GcloudApi, TimeSeriesPagesAndErrors) {
  SeriesAnswer bytes = Series(standin, "compute.googleapis.com/instance/network/received_bytes_count");
  ASSERT_FALSE(bytes.err) << bytes.err.err.Text();
  ASSERT_EQ(bytes.series.size(), 2u);  // one per page
  EXPECT_EQ(bytes.series[1].points.at(0).value->int64Value, 6000);
  const auto last = standin.Requests().back();
  EXPECT_EQ(last.query.at("interval.endTime"), "2026-12-15T12:07:00Z");
  EXPECT_EQ(last.query.at("interval.startTime"), "2026-12-15T12:02:00Z");
  EXPECT_EQ(last.query.at("pageToken"), "page-1");

  struct Case {
    const char* type;
    std::string token;
    Code code;
    const char* text;
  };
  const Case cases[] = {
      {"compute.googleapis.com/instance/disk/write_ops_count", "", Code::NotFound,
       "rpc error: code = NotFound desc = Could not find metric compute.googleapis.com/instance/disk/write_ops_count"},
      {"compute.googleapis.com/instance/cpu/utilization", "ya29.stale-SECRET", Code::Unauthenticated,
       "rpc error: code = Unauthenticated desc = Request had invalid authentication credentials."},
  };
  for (const Case& c : cases) {
    SeriesAnswer a = Series(standin, c.type, c.token);
    EXPECT_EQ(a.err.code, c.code) << c.type;
    EXPECT_THAT(a.err.err.Text(), HasSubstr(c.text));
    EXPECT_THAT(a.err.err.Text(), Not(HasSubstr("SECRET")));
  }
}

// Tokens are fetched again only when close to running out.
TEST_F(GcloudApi, TokenRenewedBeforeItRunsOut) {
  for (const auto& [lifetime, fetches] : {std::pair{3599, 1}, std::pair{30, 6}}) {
    GcloudStandin s;
    s.Update([lifetime](GcloudStandin::Settings& st) { st.expiresIn = lifetime; });
    RunToCompletion([](Endpoints e) -> asio::awaitable<void> {
      auto md = std::make_shared<MetadataClient>(e);
      MetricClient client(e.monitoringBase, std::make_shared<MetadataTokenSource>(md));
      for (int i = 0; i < 3; ++i) co_await ListCompute(client);  // two pages each
    }(StandinEndpoints(s)));
    EXPECT_EQ(s.CountPath("/computeMetadata/v1/instance/service-accounts/default/token"), fetches) << lifetime;
  }
}

asio::awaitable<void> AskToken(std::shared_ptr<TokenSource> tokens, std::vector<std::string>* got) {
  auto [t, err] = co_await tokens->Token();
  got->push_back(err ? "error: " + err.Text() : t);
}

// Polling tasks that start together wait for one fetch.
TEST_F(GcloudApi, ConcurrentAsksShareOneFetch) {
  asio::io_context io;
  auto tokens = std::make_shared<MetadataTokenSource>(std::make_shared<MetadataClient>(StandinEndpoints(standin)));
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) Spawn(io.get_executor(), AskToken(tokens, &got), "ask");
  io.run();
  EXPECT_EQ(got, std::vector<std::string>(5, "ya29.standin-access-SECRET"));
  EXPECT_EQ(standin.CountPath("/computeMetadata/v1/instance/service-accounts/default/token"), 1);
}

// Failed token exchanges and refused calls: neither the error texts nor the
// debug log carry a token, a refresh token or the key.
TEST_F(GcloudApi, SecretsStayOutOfErrorsAndLogs) {
  hb::testing::TempDir dir("hb-gcloud");
  auto [privatePem, publicPem] = MakeRsaKey();
  std::ofstream(dir.File("key.json")) << ServiceAccountJson(privatePem, standin.Base() + "/token");
  std::filesystem::create_directories(dir.path() / ".config/gcloud");
  std::ofstream(dir.path() / ".config/gcloud/application_default_credentials.json")
      << R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"1//standin-refresh-SECRET"})";
  standin.Update([](GcloudStandin::Settings& s) { s.truncatedToken = true; });

  LogCapture logs;
  std::vector<std::string> errors;
  for (const Env& env : {Env{{"GOOGLE_APPLICATION_CREDENTIALS", dir.File("key.json")}}, Env{{"HOME", dir.path().string()}}}) {
    Found f = Lookup(StandinEndpoints(standin), env);
    ASSERT_FALSE(f.err) << f.err.Text();
    ASSERT_TRUE(f.tokenErr);
    EXPECT_THAT(f.tokenErr.Text(), HasSubstr("oauth2: cannot fetch token: decoding token: malformed JSON"));
    errors.push_back(f.tokenErr.Text());
  }
  // The API refusing a stale token.
  errors.push_back(Series(standin, "compute.googleapis.com/instance/cpu/utilization", "ya29.stale-SECRET").err.err.Text());
  // The monitor's own error when its listing is refused.
  standin.Update([](GcloudStandin::Settings& s) {
    s.truncatedToken = false;
    s.accessToken = "ya29.other-SECRET";
  });
  MonitorOptions o;
  o.endpoints = StandinEndpoints(standin);
  o.credentialsFile = dir.File("key.json");
  o.getenv = EnvOf({});
  Error monitorErr = RunToCompletion([](MonitorOptions o) -> asio::awaitable<Error> {
    Signal never;
    Queue<Sample> out(400);
    co_return co_await Monitor(never, std::move(o), out, nullptr);
  }(o));
  EXPECT_THAT(monitorErr.Text(), HasSubstr("getMetricList failed"));
  errors.push_back(monitorErr.Text());

  const std::string privateBody = privatePem.substr(40, 40);
  for (const std::string& e : errors) {
    EXPECT_THAT(e, Not(HasSubstr("SECRET"))) << e;
    EXPECT_THAT(e, Not(HasSubstr(privateBody))) << e;
  }
  EXPECT_THAT(logs.Text(), HasSubstr("[DEBUG]"));  // the capture saw the debug lines
  EXPECT_THAT(logs.Text(), Not(HasSubstr("SECRET"))) << logs.Text();
  EXPECT_THAT(logs.Text(), Not(HasSubstr(privateBody)));
}

TEST(GcloudMonitor, EndsBeforePollingWhenItCannotStart) {
  GcloudStandin standin;
  // Without a credential the lookup's text is returned as it is.
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closedHost = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();

  auto run = [](MonitorOptions o) {
    return RunToCompletion([](MonitorOptions o) -> asio::awaitable<Error> {
      Signal never;
      Queue<Sample> out(400);
      co_return co_await Monitor(never, std::move(o), out, nullptr);
    }(std::move(o)));
  };
  MonitorOptions none;
  none.endpoints.metadataHost = closedHost;
  none.getenv = EnvOf({{"HOME", "/nonexistent"}});
  EXPECT_EQ(run(none).Text(), kNoDefaultCredentials);

  MonitorOptions missingFile = none;
  missingFile.credentialsFile = "/nonexistent/key.json";
  EXPECT_THAT(run(missingFile).Text(), HasSubstr("StackDriver NewMetricClient failed: open /nonexistent/key.json"));

  hb::testing::TempDir dir("hb-gcloud");
  std::ofstream(dir.File("user.json"))
      << R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})";
  MonitorOptions blank = none;
  blank.credentialsFile = dir.File("user.json");
  EXPECT_EQ(run(blank).Text(), "StackDriver unknown ProjectID (oauth2 blank)");

  // A resource type the monitor does not know has no prefixes to list.
  MonitorOptions odd;
  odd.endpoints = StandinEndpoints(standin);
  odd.getenv = EnvOf({});
  odd.resource.ResourceType = static_cast<MonitoredResourceType>(7);
  EXPECT_EQ(run(odd).Text(), "getMetricList failed: unsupported resourceType 7");
}

}  // namespace
}  // namespace hb::gcloud
