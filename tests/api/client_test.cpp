#include "api/client.hpp"

#include <gtest/gtest.h>

#include "fake_service.hpp"

namespace hb::api {
namespace {

using namespace hb::api::testing;
using Json = nlohmann::json;

Reply request(Client& c, std::string method, std::string path, Body body = NoBody(),
              ResultTarget result = NoResult(), QueryMap query = std::nullopt) {
  return Await(c.makeRequest(std::move(method), std::move(path), std::move(query), std::move(body), std::move(result)));
}

TEST(NewClient, DefaultHeadersUrlAndContentType) {
  Fixture f;
  Reply r = request(*f.client, "GET", "/hosts/1/config", NoBody(), NoResult(),
                    std::map<std::string, std::string>{{"b", "2"}, {"a", "x y"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(f.service.requests.size(), 1u);
  const Request& req = f.last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "http://api.test/base/v2/hosts/1/config?a=x+y&b=2");
  EXPECT_EQ(req.body, "");
  std::map<std::string, std::string> headers;
  for (const auto& h : req.headers.All()) headers[h.name] = h.value;
  EXPECT_EQ(headers, (std::map<std::string, std::string>{
                         {"Accept", "application/json"},
                         {"Authorization", std::string("Bearer ") + kToken},
                         {"Cache-Control", "no-cache, no-store"},
                         {"Content-Type", "application/json"},
                         {"Pragma", "no-cache"},
                         {"User-Agent", "hb-api-client/v0.2.4"},
                     }));
  EXPECT_EQ(BaseURI(), kBase);
  f.client->Headers["x-custom-header"] = "1";
  request(*f.client, "GET", "/ping");
  EXPECT_TRUE(f.last().headers.Has("X-Custom-Header"));
  bool canonical = false;
  for (const auto& h : f.last().headers.All()) canonical |= h.name == "X-Custom-Header";
  EXPECT_TRUE(canonical) << "default headers are sent in canonical form";
}

TEST(BuildQueryString, SortedAndFormEscaped) {
  struct Case {
    QueryMap query;
    const char* text;
  } cases[] = {
      {std::nullopt, ""},
      {std::map<std::string, std::string>{}, ""},
      {std::map<std::string, std::string>{{"z", ""}, {"a b", "x y&z/é=~-_."}},
       "?a+b=x+y%26z%2F%C3%A9%3D~-_.&z="},
      {std::map<std::string, std::string>{{"B", "1"}, {"a", "2"}}, "?B=1&a=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Client::buildQueryString(c.query), c.text);
}

TEST(MakeRequest, DryRunSendsOnlyGetAndHead) {
  Fixture f;
  f.client->SetReadOnly(true);
  std::map<std::string, std::string> target{{"kept", "1"}};
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    Reply r = request(*f.client, method, "/hosts/3/variables", Json{{"a", "b"}}, Into(target));
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(r.resp.has_value());
    EXPECT_EQ(r.resp->statusCode, 200);
    EXPECT_EQ(r.resp->status, "200 OK");
    EXPECT_TRUE(r.resp->headers.All().empty());
    EXPECT_EQ(r.resp->body, "");
  }
  EXPECT_TRUE(f.service.requests.empty());
  EXPECT_EQ(target, (std::map<std::string, std::string>{{"kept", "1"}}));
  Stats s = f.client->GetStats();
  EXPECT_EQ(s.requests, 0u);
  EXPECT_EQ(s.bytes, 0u);

  request(*f.client, "GET", "/hosts/3/config");
  request(*f.client, "HEAD", "/ping");
  ASSERT_EQ(f.service.requests.size(), 2u);
  EXPECT_EQ(f.client->GetStats().requests, 2u);
}

TEST(MakeRequest, ValueBodiesGoOutAsCompressedJson) {
  Fixture f;
  request(*f.client, "GET", "/hosts/1/agents/a/config", Json::object());
  EXPECT_EQ(f.last().headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(f.last().headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Gunzipped(f.last().body), "{}");
  const std::size_t first = f.last().body.size();

  request(*f.client, "PUT", "/hosts/12/variables", Json{{"b", "<x>"}, {"a", 1.0}});
  EXPECT_EQ(Gunzipped(f.last().body), R"({"a":1,"b":"\u003cx\u003e"})");
  const std::size_t second = f.last().body.size();

  Stats s = f.client->GetStats();
  EXPECT_EQ(s.requests, 2u);
  EXPECT_EQ(s.bytes, first + second);
  EXPECT_EQ(s.bytesSent, (std::map<std::string, std::uint64_t>{{"hosts", first + second}}));

  // A body that cannot be encoded is not sent.
  Reply bad = request(*f.client, "POST", "/events", Json{{"score", std::nan("")}});
  EXPECT_EQ(bad.err.Text(), "json: unsupported value: NaN");
  EXPECT_FALSE(bad.resp.has_value());
  EXPECT_EQ(f.service.requests.size(), 2u);
}

TEST(MakeRequest, StreamsAndStreamWriters) {
  Fixture f;
  f.service.Reply(200, "200 OK", std::string("\x00\x01raw", 5), -1);
  std::string got;
  StreamWriter writer{[&got](std::string_view chunk) { got.append(chunk); }, "application/octet-stream", "identity"};
  Reply r = request(*f.client, "PUT", "/hosts/1/agents/a/storage/k", Stream{"plain bytes", "text/plain", "", false},
                    writer);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, std::string("\x00\x01raw", 5));
  EXPECT_EQ(f.last().body, "plain bytes");
  EXPECT_EQ(f.last().headers.Get("Content-Type"), "text/plain");
  EXPECT_FALSE(f.last().headers.Has("Content-Encoding"));
  EXPECT_EQ(f.last().headers.Get("Accept"), "application/octet-stream");
  EXPECT_EQ(f.last().headers.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(f.client->GetStats().bytesSent.at("hosts"), 11u) << "an uncompressed body counts by its length";

  request(*f.client, "POST", "/hosts/1/agents/a/log?id=3", Stream{"line\n", "text/plain", "", true});
  EXPECT_EQ(f.last().headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzipped(f.last().body), "line\n");

  request(*f.client, "POST", "/metrics/series", Stream{"packed", "application/json", "gzip", false});
  EXPECT_EQ(f.last().headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(f.last().body, "packed");
}

TEST(MakeRequest, StatusAndTransportErrors) {
  Fixture f;
  f.service.Reply(500, "500 Internal Server Error", R"({"error":"boom"})");
  std::map<std::string, std::string> target;
  Reply r = request(*f.client, "POST", "/events", Json{{"a", 1}}, Into(target));
  EXPECT_EQ(r.err.Text(),
            "HTTP Status Code: 500 Internal Server Error [sending " + std::to_string(f.last().body.size()) + " bytes]");
  ASSERT_TRUE(r.resp.has_value());
  EXPECT_EQ(r.resp->statusCode, 500);
  EXPECT_EQ(target["error"], "boom") << "the error body is decoded too";

  f.service.Reply(404, "404 Not Found", "");
  r = request(*f.client, "GET", "/hosts/9");
  EXPECT_EQ(r.err.Text(), "HTTP Status Code: 404 Not Found [sending 0 bytes]");

  // A refused redirect comes back with its response and the HTTP layer's error.
  const std::string why = "Get \"http://api.test/base/v2/hosts/9\": " +
                          DoNotFollowRedirects(net::http::Request{}, net::http::Response{}).Text();
  net::http::Response moved;
  moved.statusCode = 302;
  moved.status = "302 Found";
  moved.headers.Add("Location", "https://elsewhere/");
  f.service.replies.push_back(net::http::Result{moved, Error(why)});
  r = request(*f.client, "GET", "/hosts/9");
  EXPECT_EQ(r.err.Text(), "Get \"http://api.test/base/v2/hosts/9\": api-client does not follow HTTP redirects");
  ASSERT_TRUE(r.resp.has_value());
  EXPECT_EQ(r.resp->statusCode, 302);
  EXPECT_EQ(r.resp->headers.Get("Location"), "https://elsewhere/");

  f.service.Fail("Get \"http://api.test/base/v2/hosts/9\": dial tcp: connection refused");
  r = request(*f.client, "GET", "/hosts/9");
  EXPECT_EQ(r.err.Text(), "Get \"http://api.test/base/v2/hosts/9\": dial tcp: connection refused");
  EXPECT_FALSE(r.resp.has_value());

  f.service.replies.push_back(net::http::Result{});
  r = request(*f.client, "GET", "/hosts/9");
  EXPECT_EQ(r.err.Text(), "HTTP nil response");

  EXPECT_EQ(f.client->GetStats().requests, 5u) << "failed requests count too";
  EXPECT_TRUE(f.warnings.empty());

  r = request(*f.client, "GE T", "/hosts/9");
  EXPECT_EQ(r.err.Text(), "net/http: invalid method \"GE T\"");
  r = request(*f.client, "GET", "/hosts/9/agents/a\nb");
  EXPECT_EQ(r.err.Text(), "parse \"http://api.test/base/v2/hosts/9/agents/a\\nb\": net/url: invalid control character in URL");
  EXPECT_EQ(f.service.requests.size(), 5u);
}

TEST(MakeRequest, ResultDecodingRules) {
  struct Case {
    const char* name;
    const char* method;
    int code;
    const char* status;
    std::string body;
    std::int64_t contentLength;
    const char* error;  // "" for none
    bool untouched;
  } cases[] = {
      {"204 without body", "GET", 204, "204 No Content", "", 0, "", true},
      {"empty body of unknown length", "GET", 200, "200 OK", "", -1, "", true},
      {"white space of unknown length", "GET", 200, "200 OK", "  \n", -1, "", true},
      {"announced body missing", "GET", 200, "200 OK", "", 5, "EOF", true},
      {"HEAD is never decoded", "HEAD", 200, "200 OK", "", 9, "", true},
      {"decoded, trailing data ignored", "GET", 200, "200 OK", R"({"a":"2"} {"a":"3"})", -1, "", false},
      {"malformed", "GET", 200, "200 OK", R"({"a":)", -1, "[json.exception.parse_error", true},
      {"wrong type", "GET", 200, "200 OK", R"({"a":2})", -1,
       "json: cannot unmarshal number 2 into value of type string", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.service.Reply(c.code, c.status, c.body, c.contentLength);
    std::map<std::string, std::string> target{{"a", "1"}};
    Reply r = request(*f.client, c.method, "/x", NoBody(), Into(target));
    EXPECT_EQ(r.err.Text().substr(0, std::string(c.error).size()), c.error) << c.name << ": " << r.err.Text();
    EXPECT_EQ(r.err.Text().empty(), std::string(c.error).empty()) << c.name;
    EXPECT_EQ(target["a"], c.untouched ? "1" : "2") << c.name;
    EXPECT_TRUE(f.warnings.empty()) << c.name << ": " << f.warnings.front();
  }
}

TEST(MakeRequest, UnexpectedPayloadIsLogged) {
  const std::string longBody = R"({"message":")" + std::string(70, 'x') + R"("})";
  struct Case {
    std::string body;
    std::string warning;
  } cases[] = {
      {R"({"ok":true})", R"(POST /events unexpected payload[11] "{\"ok\":true}")"},
      {std::string("a\tb\x01\xc3\xa9\x7f\n", 8), R"(POST /events unexpected payload[8] "a.b.....")"},
      {longBody, "POST /events unexpected payload[84] \"{\\\"message\\\":\\\"" + std::string(38, 'x') + "\""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.service.Json(c.body);
    Reply r = request(*f.client, "POST", "/events", Json::object());
    EXPECT_FALSE(r.err);
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_EQ(f.warnings[0], c.warning);
  }
  // Nothing to say without a logger, after an error, or when the body was wanted.
  Fixture f;
  f.client->SetLog(nullptr);
  f.service.Json("{}");
  EXPECT_FALSE(request(*f.client, "POST", "/events").err);
  Fixture g;
  g.service.Reply(400, "400 Bad Request", R"({"error":"x"})");
  EXPECT_TRUE(request(*g.client, "POST", "/events").err);
  g.service.Json(R"({"a":"b"})");
  std::map<std::string, std::string> m;
  EXPECT_FALSE(request(*g.client, "GET", "/x", NoBody(), Into(m)).err);
  EXPECT_TRUE(g.warnings.empty());
}

TEST(Stats, CountersKeyedByFirstPathSegment) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/hosts/12/variables", "hosts"}, {"/events", "events"}, {"/hosts?multi=true", "hosts?multi=true"},
      {"/", "_"},                       {"//x", "_"},           {"", "_"},
  };
  const Stats before = GetStats();
  Fixture f;
  Fixture other;
  std::uint64_t total = 0;
  for (const auto& c : cases) {
    request(*f.client, "PUT", c.path, Stream{"12345", "text/plain", "", false});
    EXPECT_EQ(f.client->GetStats().bytesSent.count(c.key), 1u) << c.path;
    total += 5;
  }
  request(*f.client, "GET", "/hosts/1");
  request(*other.client, "POST", "/events", Stream{"abc", "text/plain", "", false});
  Stats s = f.client->GetStats();
  EXPECT_EQ(s.requests, std::size(cases) + 1);
  EXPECT_EQ(s.bytes, total);
  EXPECT_EQ(s.bytesSent["_"], 15u);

  const Stats after = GetStats();
  EXPECT_EQ(after.requests - before.requests, std::size(cases) + 2);
  EXPECT_EQ(after.bytes - before.bytes, total + 3);
  EXPECT_EQ(after.bytesSent.at("events") - (before.bytesSent.count("events") ? before.bytesSent.at("events") : 0),
            8u);
}

TEST(ApiResponse, MetaHeaders) {
  ApiResponse r;
  EXPECT_TRUE(r.Meta().empty());
  r.headers.Add("X-Hb-Meta-Region", "x");
  r.headers.Add("x-hb-meta-zone", "z1");
  r.headers.Add("X-Hb-Meta-Zone", "z2");
  r.headers.Add("Foo-X-Hb-Meta-Bar", "b");
  r.headers.Add("Content-Type", "application/json");
  EXPECT_EQ(r.Meta(), (std::map<std::string, std::string>{{"Region", "x"}, {"Zone", "z1"}, {"Foo-Bar", "b"}}));
}

// The base URI may carry a password; errors show it masked, both those of the
// HTTP layer and those of requests that cannot be built.
TEST(MakeRequest, PasswordsOfTheBaseUriAreMaskedInErrors) {
  BaseURI() = "http://user:pw-c41d@127.0.0.1:1/api";
  std::shared_ptr<Client> client = NewClient(kToken);  // the real HTTP client, to a closed port
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/hosts/1", "Get \"http://user:xxxxx@127.0.0.1:1/api/v2/hosts/1\": dial tcp 127.0.0.1:1: "},
      {"/hosts/1/agents/a\nb", "parse \"http://user:xxxxx@127.0.0.1:1/api/v2/hosts/1/agents/a\\nb\": "},
  };
  for (const Case& c : cases) {
    Reply r = request(*client, "GET", c.path);
    ASSERT_TRUE(r.err) << c.path;
    EXPECT_EQ(r.err.Text().rfind(c.shown, 0), 0u) << r.err.Text();
    EXPECT_EQ(r.err.Text().find("pw-c41d"), std::string::npos) << r.err.Text();
  }
  BaseURI() = std::string(kDefaultBaseURI);
}

TEST(Token, NeverInErrorsOrWarnings) {
  Fixture f;
  f.service.Reply(401, "401 Unauthorized", R"({"error":"bad token"})");
  f.service.Fail("Get \"http://api.test/base/v2/hosts/1\": timeout");
  f.service.Json(R"({"unexpected":"payload"})");
  f.service.Json(R"({"id":5,"hash":")" + std::string(kToken) + R"(","env":1})");
  std::vector<std::string> texts;
  std::map<std::string, std::string> m;
  texts.push_back(request(*f.client, "GET", "/hosts/1", NoBody(), Into(m)).err.Text());
  texts.push_back(request(*f.client, "GET", "/hosts/1").err.Text());
  request(*f.client, "POST", "/events");
  auto hostID = Await(f.client->Tokens.GetHostID());
  EXPECT_EQ(hostID.err.Text(), "invalid API response: expected ID=0 for invariant token");
  texts.push_back(hostID.err.Text());
  ASSERT_EQ(f.warnings.size(), 1u);
  texts.push_back(f.warnings[0]);
  for (const auto& t : texts) EXPECT_EQ(t.find(kToken), std::string::npos) << t;
  EXPECT_EQ(f.last().headers.Get("Authorization"), std::string("Bearer ") + kToken);
}

}  // namespace
}  // namespace hb::api
