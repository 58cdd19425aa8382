#include <gtest/gtest.h>

#include <map>

#include "log/log.hpp"
#include "net/http.hpp"
#include "net/http_proxy_env.hpp"
#include "net/proxy.hpp"
#include "runtime/task.hpp"

namespace hb::net {
namespace {

Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(NetSetup, ChoosesHowRequestsReachTheNetwork) {
  const std::string api = "https://api.example.com/api/v2/hosts/1";
  const std::string metadata = "http://169.254.169.254/latest/meta-data/";
  struct Case {
    const char* name;
    std::string uri;
    std::map<std::string, std::string> env;
    const char* error;         // nullptr: success
    const char* apiProxy;      // expected HTTP proxy for `api`, nullptr: none
    const char* metaProxy;     // the same for the metadata address
    bool socks;                // connections go through a SOCKS dialer
  } cases[] = {
      {"empty ignores the environment", "", {{"HTTPS_PROXY", "http://p:3128"}}, nullptr, nullptr, nullptr, false},
      {"http proxy, metadata direct", "http://proxy:3128", {}, nullptr, "http://proxy:3128", nullptr, false},
      {"https scheme accepted", "HTTPS://proxy:443", {}, nullptr, "HTTPS://proxy:443", nullptr, false},
      {"socks5 without port", "socks5://proxy", {}, nullptr, nullptr, nullptr, true},
      {"socks alias", "socks://u:p@proxy:1081", {}, nullptr, nullptr, nullptr, true},
      {"auto with HTTPS_PROXY", "auto", {{"HTTPS_PROXY", "http://p:3128"}}, nullptr, "http://p:3128", nullptr, false},
      {"auto prefers ALL_PROXY socks", "auto", {{"HTTPS_PROXY", "http://p:3128"}, {"ALL_PROXY", "socks5://s:1080"}},
       nullptr, nullptr, nullptr, true},
      {"auto with nothing set", "auto", {}, nullptr, nullptr, nullptr, false},
      {"auto with a SOCKS5 HTTPS_PROXY", "auto", {{"HTTPS_PROXY", "socks5://s:1080"}}, nullptr, "socks5://s:1080",
       nullptr, false},
      {"auto with an HTTPS_PROXY that is no URL", "auto", {{"HTTPS_PROXY", "socks5://u:p@s:bad port"}},
       "invalid proxy address in HTTPS_PROXY: ", nullptr, nullptr, false},
      {"auto with an http_proxy that is no URL", "auto", {{"http_proxy", "http://u:p@[s]:1"}},
       "invalid proxy address in http_proxy: ", nullptr, nullptr, false},
      {"ftp", "ftp://proxy:21", {}, "unknown scheme ftp", nullptr, nullptr, false},
      {"bare host and port", "proxy.local:3128", {}, "unknown scheme proxy.local", nullptr, nullptr, false},
      {"not a URL", "127.0.0.1:3128", {}, "parse proxy URI: ", nullptr, nullptr, false},
      {"socks with a bad port", "socks5://proxy:99999", {}, "proxy: ", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    http::SetDefaultTransport(std::make_shared<http::Transport>(http::Transport::Options{}));
    Error err = NetSetup(c.uri, false, false, envOf(c.env));
    if (c.error) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << c.name << ": " << err.Text();
      EXPECT_EQ(err.Text().find("u:p"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    const auto& o = http::DefaultTransport()->options();
    auto proxyFor = [&](const std::string& url) -> std::string {
      if (!o.proxy) return "";
      return o.proxy(url).value_or("");
    };
    EXPECT_EQ(proxyFor(api), c.apiProxy ? c.apiProxy : "") << c.name;
    EXPECT_EQ(proxyFor(metadata), c.metaProxy ? c.metaProxy : "") << c.name;
    EXPECT_EQ(o.dialer != nullptr, c.socks) << c.name;
    EXPECT_FALSE(o.skipVerify);
  }
  // The direct dialer now carries the dial time-out.
  EXPECT_NE(dynamic_cast<TimeoutCapableDialer*>(Direct().get()), nullptr);

  ASSERT_FALSE(NetSetup("", true, true, envOf({})));
  EXPECT_TRUE(http::DefaultTransport()->options().skipVerify);
  EXPECT_TRUE(http::DefaultTransport()->options().useEmbeddedRoots);
}

TEST(ProxyFromEnvironment, FollowsTheUsualVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;  // "" for direct
  } cases[] = {
      {"https uses HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, "https://a.example.com/", "http://p:1"},
      {"http does not use HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, "http://a.example.com/", ""},
      {"lower-case names", {{"http_proxy", "http://p:2"}}, "http://a.example.com/", "http://p:2"},
      {"upper case wins", {{"HTTP_PROXY", "http://P:3"}, {"http_proxy", "http://p:2"}}, "http://a.example.com/",
       "http://P:3"},
      {"scheme added", {{"HTTPS_PROXY", "proxy:8080"}}, "https://a.example.com/", "http://proxy:8080"},
      {"loopback is direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:8443/", ""},
      {"localhost is direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost/", ""},
      {"NO_PROXY star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://a.example.com/", ""},
      {"NO_PROXY name matches itself", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://example.com/", ""},
      {"NO_PROXY name matches below", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://a.example.com/", ""},
      {"NO_PROXY dot only below", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/", "http://p:1"},
      {"NO_PROXY suffix is not a zone", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://badexample.com/", "http://p:1"},
      {"NO_PROXY network", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", " 10.0.0.0/8 , other"}},
       "https://10.1.2.3/", ""},
      {"NO_PROXY port must match", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com/", "http://p:1"},
      {"NO_PROXY with port", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com:8443/", ""},
      {"CGI ignores HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "http://a.example.com/",
       ""},
      {"SOCKS5 proxy", {{"HTTPS_PROXY", "socks5://s:1080"}}, "https://a.example.com/", "socks5://s:1080"},
      {"SOCKS5 proxy resolving names", {{"HTTP_PROXY", "socks5h://u:p@s"}}, "http://a.example.com/",
       "socks5h://u:p@s"},
      {"other schemes are taken as a host", {{"HTTPS_PROXY", "socks://s:1080"}}, "https://a.example.com/",
       "http://socks://s:1080"},
      {"CGI ignores a bad HTTP_PROXY", {{"HTTP_PROXY", "http://[p"}, {"REQUEST_METHOD", "GET"}},
       "http://a.example.com/", ""},
  };
  for (const Case& c : cases) {
    auto [f, err] = http::ProxyFromEnvironment(envOf(c.env));
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(f(c.url).value_or(""), c.proxy) << c.name;
  }
}

// A value that is no URL, even with "http://" put in front, stops start-up
// instead of leaving the agent to go direct. The value is not repeated: it
// may carry a password.
TEST(ProxyFromEnvironment, ValuesThatAreNoUrlAreErrors) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* error;
  } cases[] = {
      {{{"HTTPS_PROXY", "socks5://user:pw-91c2@127.0.0.1:bad port"}}, "invalid proxy address in HTTPS_PROXY: "},
      {{{"https_proxy", "http://user:pw-91c2@proxy:3128/%zz"}}, "invalid proxy address in https_proxy: "},
      {{{"HTTP_PROXY", "http://user:pw-91c2@[proxy]:3128"}}, "invalid proxy address in HTTP_PROXY: "},
  };
  for (const Case& c : cases) {
    auto [f, err] = http::ProxyFromEnvironment(envOf(c.env));
    ASSERT_TRUE(err) << c.env.begin()->second;
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    EXPECT_EQ(err.Text().find("pw-91c2"), std::string::npos) << err.Text();
  }
}

asio::awaitable<Error> dialOnce(std::string address) {
  DialResult r = co_await Dial(true, "tcp", std::move(address), std::chrono::seconds(30), std::chrono::seconds(0));
  co_return r.err;
}

TEST(Dial, LogsFailuresAtDebugLevel) {
  std::vector<std::string> lines;
  log::UseOutput([&](std::string_view line) { lines.emplace_back(line); });
  const auto level = log::GetLevel();
  log::SetLevel(log::LogLevel::Debug);
  Error err = RunToCompletion(dialOnce("127.0.0.1:1"));
  log::SetLevel(level);
  log::UseStderr();
  ASSERT_TRUE(err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Dial(true, tcp, 127.0.0.1:1, 30s, 0s) failed: dial tcp 127.0.0.1:1: "), std::string::npos)
      << lines[0];
}

// The transport NetSetup installs dials with the request's context: its debug
// line says so.
TEST(Dial, ConnectionsOfTheInstalledTransportDialWithAContext) {
  ASSERT_FALSE(NetSetup("", false, false, envOf({})));
  std::vector<std::string> lines;
  log::UseOutput([&](std::string_view line) { lines.emplace_back(line); });
  const auto level = log::GetLevel();
  log::SetLevel(log::LogLevel::Debug);
  http::Request req;
  req.url = "http://127.0.0.1:1/v2/x";
  http::Result r = RunToCompletion(http::DefaultTransport()->RoundTrip(req));
  log::SetLevel(level);
  log::UseStderr();
  ASSERT_TRUE(r.err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Dial(true, tcp, 127.0.0.1:1, 30s, 0s) failed: dial tcp 127.0.0.1:1: "), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace hb::net
