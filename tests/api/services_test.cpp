/*
 * Drives the Client service calls against a FakeService through a fresh Fixture and checks both
 * what reaches the wire and what comes back. The table test runs each call once and compares the
 * method, the URL after kBase and, where given, the body after gunzipping. Later tests queue
 * replies with Json or Reply before a call, then read the decoded value, the error text or the
 * warnings the client logged. Each Await runs its own io_context to completion, so calls run one
 * after another and consume queued replies in order. With nothing queued, a request gets 200 with
 * an empty body.
 */
#include "api/services.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "api/client.hpp"
#include "fake_service.hpp"

namespace hb::api {
namespace {

using namespace hb::api::testing;
using Json = nlohmann::json;

// Query parameters are expected in sorted key order and form-encoded, with space as +, & as %26
// and comma as %2C. A nullptr body goes unchecked, and an empty string means no body was sent.
// Profiles travel as a JSON base64 string, while logs and storage values go as plain text.
TEST(Operations, MethodPathQueryAndBody) {
  // The fields appear in the expected URL as query=9, host=2,3, from=1, until=5, nest=text and
  // limit=10. The bare filter still sends from, host, query and until, but drops nest and limit.
  SampleFilter fullFilter{9, {2, 3}, 1, 5, true, 10};
  struct Case {
    const char* name;
    std::function<void(Client&)> call;
    const char* method;
    const char* url;   // after BaseURI
    const char* body;  // decompressed; nullptr: not checked
  } cases[] = {
      {"Agents.List", [](Client& c) { Await(c.Agents.List(5, "")); }, "GET", "/v2/hosts/5/agents", ""},
      {"Agents.List bin set", [](Client& c) { Await(c.Agents.List(5, "a b&c")); }, "GET",
       "/v2/hosts/5/agents?binSet=a+b%26c", ""},
      {"Agents.Put", [](Client& c) { Await(c.Agents.Put(5, {Agent{}})); }, "PUT", "/v2/hosts/5/agents", nullptr},
      {"Agents.CheckIn",
       [](Client& c) {
         // The status body is written with sorted keys whatever the field order here: pid, sha,
         // started, tasks, ts, version.
         AgentStatus st{10, "1.0", 1, "abc", 3, {AgentTaskStatus{"t", "OK", "", 2}}};
         Await(c.Agents.CheckIn(5, "hb-os-metrics", st));
       },
       "POST", "/v2/hosts/5/agents/hb-os-metrics/checkin",
       R"({"pid":10,"sha":"abc","started":1,"tasks":[{"event":"","name":"t","status":"OK","ts":2}],"ts":3,"version":"1.0"})"},
      {"Agents.PublishFeatures", [](Client& c) { Await(c.Agents.PublishFeatures(5, "a", {AgentFeature{}})); }, "POST",
       "/v2/hosts/5/agents/a/features", nullptr},
      {"Agents.ListCommands", [](Client& c) { Await(c.Agents.ListCommands(5, "a")); }, "GET",
       "/v2/hosts/5/agents/a/commands", ""},
      {"Agents.UpdateCommand", [](Client& c) { Await(c.Agents.UpdateCommand(5, "a", Command{9, "restart", ""})); },
       "PUT", "/v2/hosts/5/agents/a/commands/9", R"({"command":"restart","id":9,"result":""})"},
      {"Agents.SetConfig", [](Client& c) { Await(c.Agents.SetConfig(5, "a", {{"k", "v"}})); }, "PUT",
       "/v2/hosts/5/agents/a/config", R"({"k":"v"})"},
      {"Agents.GetConfig", [](Client& c) { Await(c.Agents.GetConfig(5, "a")); }, "GET", "/v2/hosts/5/agents/a/config",
       "{}"},
      {"Agents.GetCurrentConfig", [](Client& c) { Await(c.Agents.GetCurrentConfig(5, "a")); }, "GET",
       "/v2/hosts/5/agents/a/config/current", "{}"},
      {"Agents.ReportConfig", [](Client& c) { Await(c.Agents.ReportConfig(5, "a", ConfigData{})); }, "PUT",
       "/v2/hosts/5/agents/a/config/current?version=1", R"({"Elems":{}})"},
      {"Agents.SendLog", [](Client& c) { Await(c.Agents.SendLog(5, "a", 3, "log text")); }, "POST",
       "/v2/hosts/5/agents/a/log?id=3", "log text"},
      {"Agents.SendProfile",
       [](Client& c) { Await(c.Agents.SendProfile(5, "a", "cpu", std::string("\x00\x01\x02\xff", 4))); }, "POST",
       "/v2/hosts/5/agents/a/profiles/cpu", R"("AAEC/w==")"},
      {"Agents.GetStorageValue", [](Client& c) { Await(c.Agents.GetStorageValue(5, "a", "k")); }, "GET",
       "/v2/hosts/5/agents/a/storage/k", ""},
      {"Agents.SetStorageValue", [](Client& c) { Await(c.Agents.SetStorageValue(5, "a", "k", "v", 60)); }, "PUT",
       "/v2/hosts/5/agents/a/storage/k?expires=60", "v"},
      {"Agents.SetStorageValue no expiry", [](Client& c) { Await(c.Agents.SetStorageValue(5, "a", "k", "v", 0)); },
       "PUT", "/v2/hosts/5/agents/a/storage/k", "v"},
      {"Agents.DeleteStorageValue", [](Client& c) { Await(c.Agents.DeleteStorageValue(5, "a", "k")); }, "DELETE",
       "/v2/hosts/5/agents/a/storage/k", ""},
      {"Asserts.Create", [](Client& c) { Await(c.Asserts.Create({})); }, "POST", "/v2/asserts/asserts", "[]"},
      {"Events.Create", [](Client& c) { Await(c.Events.Create(Event{})); }, "POST", "/v2/events", nullptr},
      {"Hosts.List",
       [](Client& c) {
         // Both maps contain b, and the URL shows b=true, so the later map wins. Values are
         // written as their JSON text (1.5, true), and strings are written without quotes.
         std::map<std::string, Json> first{{"b", Json(1)}, {"c", Json(1.5)}};
         std::map<std::string, Json> second{{"a", Json("x y")}, {"b", Json(true)}};
         Await(c.Hosts.List({first, second}));
       },
       "GET",
       "/v2/hosts?a=x+y&b=true&c=1.5", "{}"},
      {"Hosts.Create", [](Client& c) { Await(c.Hosts.Create(Host{})); }, "POST", "/v2/hosts", nullptr},
      {"Hosts.Delete", [](Client& c) { Await(c.Hosts.Delete(7)); }, "DELETE", "/v2/hosts/7", ""},
      {"Hosts.RegisterMultiple", [](Client& c) { Await(c.Hosts.RegisterMultiple(HostAgentsRequest{})); }, "PUT",
       "/v2/hosts?multi=true", R"({"data":[]})"},
      {"Hosts.GetConfig", [](Client& c) { Await(c.Hosts.GetConfig(7)); }, "GET", "/v2/hosts/7/config", ""},
      {"Hosts.PutConfig", [](Client& c) { Await(c.Hosts.PutConfig(7, {{"a", "1"}})); }, "PUT", "/v2/hosts/7/config",
       R"({"a":"1"})"},
      {"Hosts.GetCredentials", [](Client& c) { Await(c.Hosts.GetCredentials(7, "mysql")); }, "GET",
       "/v2/hosts/7/credentials?type=mysql", "{}"},
      {"Hosts.SetCredentials", [](Client& c) { Await(c.Hosts.SetCredentials(7, "mysql", {{"user", "u"}})); }, "PUT",
       "/v2/hosts/7/credentials?type=mysql", R"({"user":"u"})"},
      {"Hosts.ModifyProperties", [](Client& c) { Await(c.Hosts.ModifyProperties(7, Json{{"name", "n"}})); }, "PUT",
       "/v2/hosts/7", R"({"name":"n"})"},
      {"Hosts.ReportVariables", [](Client& c) { Await(c.Hosts.ReportVariables(7, {{"v", "1"}})); }, "PUT",
       "/v2/hosts/7/variables", R"({"v":"1"})"},
      {"Hosts.SetCluster", [](Client& c) { Await(c.Hosts.SetCluster(7, " \tc1 \n")); }, "PUT", "/v2/hosts/7/cluster",
       R"({"name":"c1"})"},
      {"Hosts.ModifyTags",
       [](Client& c) { Await(c.Hosts.ModifyTags(7, TagsPayload{{Tag{"k", "v"}}, {"old"}})); }, "PUT",
       "/v2/hosts/7/tags", R"({"additions":[{"key":"k","value":"v"}],"removals":["old"]})"},
      {"Metrics.AddSeries", [](Client& c) { Await(c.Metrics.AddSeries({})); }, "POST", "/v2/metrics/series", "[]"},
      {"Ping.Ping", [](Client& c) { Await(c.Ping.Ping()); }, "HEAD", "/v2/ping", ""},
      {"Ping.AuthPing", [](Client& c) { Await(c.Ping.AuthPing()); }, "HEAD", "/v2/ping?auth=1", ""},
      {"Queries.Create", [](Client& c) { Await(c.Queries.Create(Query{})); }, "POST", "/v2/queries", nullptr},
      {"Queries.BulkCreate", [](Client& c) { Await(c.Queries.BulkCreate({})); }, "PUT", "/v2/queries", "[]"},
      {"Queries.AddSamples", [](Client& c) { Await(c.Queries.AddSamples({})); }, "POST", "/v2/queries/samples", "[]"},
      {"Queries.ListSamples", [&](Client& c) { Await(c.Queries.ListSamples(fullFilter)); }, "GET",
       "/v2/queries/samples?from=1&host=2%2C3&limit=10&nest=text&query=9&until=5", ""},
      {"Queries.ListSamples bare", [](Client& c) { Await(c.Queries.ListSamples(SampleFilter{})); }, "GET",
       "/v2/queries/samples?from=0&host=&query=0&until=0", ""},
      {"Queries.GetWaitTypeExclusions",
       [](Client& c) { Await(c.Queries.GetWaitTypeExclusions(WaitTypeParams{"mysql", "db", "8.0"})); }, "GET",
       "/v2/queries/waits/exclusions?dbName=db&dbVersion=8.0&hostType=mysql", ""},
      {"Queries.AddDeadlocks", [](Client& c) { Await(c.Queries.AddDeadlocks({})); }, "PUT", "/v2/queries/deadlocks",
       "[]"},
      {"Tokens.GetHostID", [](Client& c) { Await(c.Tokens.GetHostID()); }, "GET", "/v2/installtokens", ""},
  };
  // A new Fixture per case resets the recorded requests and BaseURI. Exactly one request is
  // required, so a call that sends none or several fails at the assertion.
  for (const auto& c : cases) {
    Fixture f;
    c.call(*f.client);
    ASSERT_EQ(f.service.requests.size(), 1u) << c.name;
    EXPECT_EQ(f.last().method, c.method) << c.name;
    EXPECT_EQ(f.last().url, std::string(kBase) + c.url) << c.name;
    if (c.body != nullptr) {
      EXPECT_EQ(f.lastBody(), c.body) << c.name;
    }
  }
}

// Masking follows the sensitive flag, not the key name. A sensitive element with a non-empty value
// is sent as the word secret, a sensitive empty value stays empty, and keys containing secret that
// are not marked sensitive go out unchanged. The caller's ConfigData keeps its real value
// afterwards.
TEST(Agents, ReportConfigMasksSecretsInACopy) {
  ConfigData cfg;
  cfg.Elems["secret-key"] = ConfigElem{"abc", "file", true};
  cfg.Elems["secret-empty"] = ConfigElem{"", "", false};
  cfg.Elems["secret-absent"] = ConfigElem{std::nullopt, "", false};
  cfg.Elems["secret"] = ConfigElem{"abc", "", false};
  cfg.Elems["my-secret-x"] = ConfigElem{"abc", "", false};
  cfg.Elems["Secret-upper"] = ConfigElem{"abc", "", false};
  cfg.Elems["api-token"] = ConfigElem{"tok", "cmdline", true};
  cfg.Elems["proxy-uri"] = ConfigElem{"", "", true};
  Fixture f;
  f.service.Json(R"({"accepted":"yes"})");
  Reply r = Await(f.client->Agents.ReportConfig(1, "a", cfg));
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(f.warnings.empty()) << "the map reply is decoded and dropped";
  EXPECT_EQ(Json::parse(f.lastBody()), Json::parse(R"({"Elems":{
      "Secret-upper":{"value":"abc"},
      "api-token":{"value":"secret","source":"cmdline","sensitive":true},
      "proxy-uri":{"value":"","sensitive":true},
      "my-secret-x":{"value":"abc"},
      "secret":{"value":"abc"},
      "secret-absent":{"value":null},
      "secret-empty":{"value":""},
      "secret-key":{"value":"secret","source":"file","sensitive":true}}})"));
  EXPECT_EQ(cfg.Elems["secret-key"].Value, std::optional<std::string>("abc"));
}

// List reads data and expires from the reply envelope and adds no query string for an empty bin
// set. The second GetConfig consumes the next queued reply and shows that a string map refuses a
// numeric value.
TEST(Agents, ListDecodesAgentsAndExpiry) {
  Fixture f;
  f.service.Json(R"({"data":[{"agent":"os","osHost":5,"config":{"k":"v"}}],"expires":300})");
  auto a = Await(f.client->Agents.List(5, ""));
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_EQ(a.value.Data.size(), 1u);
  EXPECT_EQ(a.value.Data[0].Agent, "os");
  EXPECT_EQ(a.value.Data[0].OsHost, 5u);
  EXPECT_EQ(a.value.Data[0].Config.at("k"), "v");
  EXPECT_EQ(a.value.Expires, 300);
  EXPECT_EQ(f.last().url.find('?'), std::string::npos);

  f.service.Json(R"({"interval":"10","tags":"a=b"})");
  auto cfg = Await(f.client->Agents.GetConfig(5, "os"));
  EXPECT_FALSE(cfg.err);
  EXPECT_EQ(cfg.value, (StringMap{{"interval", "10"}, {"tags", "a=b"}}));
  f.service.Json(R"({"interval":10})");
  cfg = Await(f.client->Agents.GetConfig(5, "os"));
  EXPECT_EQ(cfg.err.Text(), "json: cannot unmarshal number 10 into value of type string");
}

// An empty Group is sent as system, and the change is visible in the caller's Event afterwards. A
// record that already has a group is sent with it unchanged.
TEST(Events, CreateDefaultsTheGroup) {
  Fixture f;
  Event ev;
  ev.Type = "Agent Startup";
  EXPECT_FALSE(Await(f.client->Events.Create(ev)).err);
  EXPECT_EQ(ev.Group, "system") << "the caller's record is completed";
  EXPECT_EQ(Json::parse(f.lastBody())["group"], "system");

  Event custom;
  custom.Group = "custom";
  Await(f.client->Events.Create(std::move(custom)));
  EXPECT_EQ(Json::parse(f.lastBody())["group"], "custom");
}

// An id comes only from a 200 reply carrying a non-negative cluster number. In read-only mode,
// with nothing queued, the call still ends with the invalid-cluster error. A 201 is unexpected,
// and a 503 produces the HTTP Status Code message.
TEST(Hosts, SetClusterReply) {
  struct Case {
    const char* name;
    bool dryRun;
    std::function<void(FakeService&)> reply;
    std::uint64_t id;
    const char* error;
  } cases[] = {
      {"dry run", true, [](FakeService&) {}, 0, "cluster field invalid or not present"},
      {"negative", false, [](FakeService& s) { s.Json(R"({"cluster":-1})"); }, 0,
       "cluster field invalid or not present"},
      {"missing", false, [](FakeService& s) { s.Json(R"({"other":1})"); }, 0, "cluster field invalid or not present"},
      {"found", false, [](FakeService& s) { s.Json(R"({"cluster":7})"); }, 7, ""},
      {"other status", false, [](FakeService& s) { s.Reply(201, "201 Created", R"({"cluster":7})"); }, 0,
       "unexpected http status"},
      {"failed request", false, [](FakeService& s) { s.Reply(503, "503 Service Unavailable", ""); }, 0,
       "HTTP Status Code: 503 Service Unavailable [sending "},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.client->SetReadOnly(c.dryRun);
    c.reply(f.service);
    auto a = Await(f.client->Hosts.SetCluster(7, "c1"));
    EXPECT_EQ(a.value, c.id) << c.name;
    // Only a prefix is compared because the failure text continues past [sending. The next line
    // checks that an empty expectation means no error text at all.
    EXPECT_EQ(a.err.Text().substr(0, std::string(c.error).size()), c.error) << c.name << ": " << a.err.Text();
    EXPECT_EQ(a.err.Text().empty(), std::string(c.error).empty()) << c.name;
  }
}

// An empty host type is refused before any request is built, so the service records nothing.
TEST(Hosts, CredentialsNeedAHostType) {
  Fixture f;
  EXPECT_EQ(Await(f.client->Hosts.GetCredentials(1, "")).err.Text(), "empty host type");
  EXPECT_EQ(Await(f.client->Hosts.SetCredentials(1, "", {{"a", "b"}})).err.Text(), "empty host type");
  EXPECT_TRUE(f.service.requests.empty());
}

// The interval is taken from the header only when it reads max-age= in lower case followed by a
// positive whole number, e.g. max-age=600 gives 600. Zero, negative, non-numeric, trailing
// characters, a capitalised Max-Age or no header all give 86400.
TEST(Queries, WaitTypeExclusionsRefreshInterval) {
  struct Case {
    const char* header;  // nullptr: none
    std::int64_t refresh;
  } cases[] = {
      {nullptr, 86400}, {"max-age=0", 86400}, {"max-age=abc", 86400}, {"max-age=-5", 86400},
      {"max-age=600x", 86400}, {"Max-Age=600", 86400}, {"max-age=600", 600}, {"max-age=1", 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<net::http::Header> headers;
    if (c.header != nullptr) headers.push_back({"X-Hb-Wait-Exclusion-Refresh", c.header});
    f.service.Reply(200, "200 OK", R"({"data":["a","b"]})", -1, headers);
    auto a = Await(f.client->Queries.GetWaitTypeExclusions(WaitTypeParams{}));
    EXPECT_FALSE(a.err) << a.err.Text();
    EXPECT_EQ(a.exclusions, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(a.refreshSeconds, c.refresh) << (c.header ? c.header : "no header");
  }
  Fixture f;
  // When the request fails, refreshSeconds is 0 rather than the 86400 default, even though the
  // reply carries a valid max-age.
  f.service.Reply(500, "500 Internal Server Error", "", 0, {{"X-HB-Wait-Exclusion-Refresh", "max-age=600"}});
  auto failed = Await(f.client->Queries.GetWaitTypeExclusions(WaitTypeParams{}));
  EXPECT_TRUE(failed.err);
  EXPECT_EQ(failed.refreshSeconds, 0);
}

// The returned record is validated. A blank hash is refused. A hash equal to the client's token
// must come with id 0, and any other hash needs env above 0.
TEST(Tokens, GetHostIDChecks) {
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {R"({"id":0,"hash":"","env":1})", "invalid API response: blank Hash"},
      {R"({"id":3,"hash":")" + std::string(kToken) + R"(","env":0})",
       "invalid API response: expected ID=0 for invariant token"},
      {R"({"id":3,"hash":"h","env":0})", "invalid API response: expected Env>0"},
      {R"({"id":0,"hash":")" + std::string(kToken) + R"(","env":2})", ""},
      {R"({"id":3,"hash":"h","env":2})", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.service.Json(c.body);
    auto a = Await(f.client->Tokens.GetHostID());
    EXPECT_EQ(a.err.Text(), c.error) << c.body;
    // Hash is empty only in the blank-hash row, so a filled Hash in the other error rows shows the
    // decoded record is returned alongside the error.
    EXPECT_EQ(a.value.Hash.empty(), c.body.find(R"("hash":"")") != std::string::npos) << "the record comes back";
  }
}

// Only 200 succeeds. Ping's 204 message has no byte count, while AuthPing's 401 adds [sending 0
// bytes]. The fourth recorded request shows HEAD still goes out in read-only mode, answered by the
// default 200.
TEST(Ping, RequiresStatus200) {
  Fixture f;
  f.service.Reply(204, "204 No Content", "", 0);
  EXPECT_EQ(Await(f.client->Ping.Ping()).err.Text(), "HTTP Status Code: 204 No Content");
  f.service.Reply(200, "200 OK", "", 0);
  EXPECT_FALSE(Await(f.client->Ping.AuthPing()).err);
  f.service.Reply(401, "401 Unauthorized", "", 0);
  EXPECT_EQ(Await(f.client->Ping.AuthPing()).err.Text(), "HTTP Status Code: 401 Unauthorized [sending 0 bytes]");
  f.client->SetReadOnly(true);
  Await(f.client->Ping.Ping());
  EXPECT_EQ(f.service.requests.size(), 4u) << "HEAD is sent in dry-run mode";
}

// Storage values pass as raw bytes. The reply body comes back unchanged and without warnings, and
// the request asks for octet-stream with no Accept-Encoding. A stored value is sent uncompressed
// as application/octet-stream.
TEST(Agents, StorageValuesTravelRaw) {
  Fixture f;
  const std::string value("\x1f\x8b\x00raw", 6);
  f.service.Reply(200, "200 OK", value, -1);
  auto a = Await(f.client->Agents.GetStorageValue(1, "a", "k"));
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.value, value);
  EXPECT_EQ(f.last().headers.Get("Accept"), "application/octet-stream");
  EXPECT_FALSE(f.last().headers.Has("Accept-Encoding"));
  EXPECT_TRUE(f.warnings.empty());

  Await(f.client->Agents.SetStorageValue(1, "a", "k", value, 0));
  EXPECT_EQ(f.last().body, value);
  EXPECT_EQ(f.last().headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(f.last().headers.Has("Content-Encoding"));
}

// GetSeriesCompressed and UncompressSeries work locally without any request. The packed bytes
// gunzip to the same text Marshal gives for the series. AddSeriesCompressed accepts either packed
// bytes, which are sent unchanged, or series, which are compressed before sending.
TEST(Metrics, CompressedSeries) {
  Fixture f;
  std::vector<HostMetrics> series{HostMetrics{4, {MetricSeries{"cpu", 100, {MetricPoint{100, 1.5}}}}}};
  auto [packed, err] = f.client->Metrics.GetSeriesCompressed(series);
  ASSERT_FALSE(err);
  EXPECT_TRUE(f.service.requests.empty());
  const std::string text = R"([{"host":4,"metrics":[{"name":"cpu","points":[{"X":100,"Y":1.5}],"startts":100}]}])";
  EXPECT_EQ(Gunzipped(packed), text);

  auto [back, uerr] = f.client->Metrics.UncompressSeries(packed);
  ASSERT_FALSE(uerr) << uerr.Text();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Metrics[0].Points[0].Y, 1.5);
  // The second input is valid gzip holding an object, so it covers a failure after decompression
  // as well as one during it. Both must give an error and an empty vector.
  for (const std::string& bad : {std::string("not gzip"), common::Gzip("{\"not\":\"a list\"}").first}) {
    auto [none, berr] = f.client->Metrics.UncompressSeries(bad);
    EXPECT_TRUE(berr);
    EXPECT_TRUE(none.empty());
  }

  Await(f.client->Metrics.AddSeriesCompressed(packed));
  EXPECT_EQ(f.last().body, packed) << "already compressed bytes are not compressed again";
  EXPECT_EQ(f.last().headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(f.last().headers.Get("Content-Type"), "application/json");
  Await(f.client->Metrics.AddSeriesCompressed(series));
  EXPECT_EQ(f.lastBody(), text);
}

}  // namespace
}  // namespace hb::api
