// Building dialers from URLs and the environment, and the bypass rules.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <optional>
#include <string>

#include "net/per_host.hpp"
#include "net/proxy.hpp"
#include "net/socks5.hpp"

namespace hb::net {
namespace {

using asio::ip::tcp;

// Connects nowhere: fails with its name and the call's arguments, so tests
// see which dialer was chosen and with what.
class Named : public Dialer {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  // Builds an unopened socket on the caller's executor and fails with the text "name network
  // address", so a test reads which dialer was chosen and what it was given. For example,
  // Named("forward") dialed with "tcp" and "proxy.local:1080" reports "forward tcp
  // proxy.local:1080".
  asio::awaitable<DialResult> Dial(std::string network, std::string address) override {
    auto ex = co_await asio::this_coro::executor;
    co_return DialResult{tcp::socket(ex), Error(name_ + " " + network + " " + address)};
  }

 private:
  std::string name_;
};

// Awaits one dial and keeps only its error text, which is empty when the dial reports no error.
asio::awaitable<std::string> dialErr(DialerPtr d, std::string network, std::string address) {
  DialResult r = co_await d->Dial(std::move(network), std::move(address));
  co_return r.err.Text();
}

// Runs a single dial to completion on a fresh single-threaded io_context. Nothing else is queued,
// so io.run() returns once the coroutine ends. fut.get() then yields the text, or rethrows what
// the coroutine threw.
std::string DialText(DialerPtr d, std::string network, std::string address) {
  asio::io_context io(1);
  auto fut = asio::co_spawn(io, dialErr(std::move(d), std::move(network), std::move(address)), asio::use_future);
  io.run();
  return fut.get();
}

// Host and port may each be empty (":80", "h:"). Only a missing colon, an extra colon or misplaced
// brackets are errors, and on error both outputs stay empty. An IPv6 host needs brackets: "::1:80"
// fails with too many colons.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"h:80", "h", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {":80", "", "80", ""},
      {"h:", "h", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:x:80", "", "", "address [::1]:x:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string h, p;
    Error err = SplitHostPort(c.in, h, p);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(p, c.port);
  }
  // JoinHostPort is the inverse for these inputs: it brackets the IPv6 literal and leaves a plain
  // name as it is.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

TEST(FromURL, Table) {
  struct Case {
    std::string url;
    std::string err;
    std::string addr = "";
    std::string user = "", password = "";
  } cases[] = {
      {"socks5://proxy.local", "", "proxy.local:1080"},
      {"socks://proxy.local:1081", "", "proxy.local:1081"},
      {"SOCKS5://h:1", "", "h:1"},
      {"socks5://h:65535", "", "h:65535"},
      {"socks5://10.0.0.1", "", "10.0.0.1:1080"},
      {"socks5://[::1]", "", "[::1]:1080"},
      {"socks5://[fd00::2]:2000", "", "[fd00::2]:2000"},
      {"socks5://alice:pw@h:9", "", "h:9", "alice", "pw"},
      {"socks5://alice@h", "", "h:1080", "alice", ""},
      {"socks5://al%20ice:p%40w@h", "", "h:1080", "al ice", "p@w"},
      {"socks5://h:0", "proxy: invalid port in h:0"},
      {"socks5://h:70000", "proxy: invalid port in h:70000"},
      {"socks5://h:", "proxy: invalid port in h:"},
      {"socks5://a%3Ab", "proxy: invalid Host a:b:1080"},
      {"http://h:8080", "proxy: unknown scheme: http"},
      {"ftp://h", "proxy: unknown scheme: ftp"},
      {"ftp://h:0", "proxy: invalid port in h:0"},
      {"socks5:///path", "proxy: invalid URL"},
      {"socks5://:1080", "proxy: invalid URL"},
      {"//h:1080", "proxy: invalid URL"},
  };
  // One forward dialer is shared by all cases, so the Forward() check can compare pointer
  // identity.
  auto forward = std::make_shared<Named>("forward");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // parse_uri_reference also accepts "//h:1080", which has no scheme, so that input reaches
    // FromURL and must be rejected there.
    auto u = boost::urls::parse_uri_reference(c.url);
    ASSERT_TRUE(u.has_value());
    auto [d, err] = FromURL(*u, forward);
    EXPECT_EQ(err.Text(), c.err);
    // Whenever an error is reported, the dialer must be null.
    if (!c.err.empty()) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    // The concrete type must be socks5. A null cast fails the ASSERT and ends the test.
    auto* s = dynamic_cast<socks5*>(d.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Addr(), c.addr);
    // The proxy is always reached over "tcp", whatever the URL says.
    EXPECT_EQ(s->Network(), "tcp");
    EXPECT_EQ(s->User(), c.user);
    EXPECT_EQ(s->Password(), c.password);
    EXPECT_EQ(s->Forward(), forward);
  }
  // FromURL takes an optional URL, and an absent one is reported as invalid.
  auto [d, err] = FromURL(std::nullopt, forward);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(err.Text(), "proxy: invalid URL");
}

// The forward dialer is what reaches the proxy. It is asked for the proxy's own address over
// "tcp", not for the destination over the caller's "tcp6".
TEST(FromURL, ReachesTheProxyThroughForward) {
  auto u = boost::urls::parse_uri("socks5://proxy.local");
  auto [d, err] = FromURL(*u, std::make_shared<Named>("forward"));
  ASSERT_FALSE(err);
  EXPECT_EQ(DialText(d, "tcp6", "example.com:80"), "forward tcp proxy.local:1080");
}

using Env = std::map<std::string, std::string>;

// Adapts a map to the lookup callback. A missing name reads as an empty string, so to
// FromEnvironment an unset variable looks the same as an empty one.
DialerPtr FromEnv(const Env& env) {
  return FromEnvironment([&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

// Replaces the direct dialer for one test.
class WithDirect {
 public:
  // Saves the current Direct() before installing the replacement. The destructor puts it back, and
  // it runs even when an ASSERT returns early, so later tests see the original.
  explicit WithDirect(DialerPtr d) : saved_(Direct()) { SetDirect(std::move(d)); }
  ~WithDirect() { SetDirect(saved_); }

 private:
  DialerPtr saved_;
};

// Variables are tried in this order: SOCKS_SERVER, ALL_PROXY, all_proxy. Empty values are skipped.
// A value that fails to build a dialer (http scheme, port 0, unparsable) is skipped for the next
// one. A bare host, or host:port with no scheme, is taken as SOCKS5, so "z" becomes "z:1080". With
// nothing usable, Direct() itself is returned. Any proxy reaches its server through Direct().
TEST(FromEnvironment, ChoosesTheFirstUsableVariable) {
  WithDirect direct(std::make_shared<Named>("direct"));
  struct Case {
    std::string name;
    Env env;
    std::string addr;  // "" when the direct dialer is expected
    std::string user = "", password = "";
  } cases[] = {
      {"nothing set", {}, ""},
      {"empty values", {{"SOCKS_SERVER", ""}, {"ALL_PROXY", ""}, {"all_proxy", ""}}, ""},
      {"SOCKS_SERVER wins", {{"SOCKS_SERVER", "proxy.local"}, {"ALL_PROXY", "socks5://other:9"}}, "proxy.local:1080"},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5://a:1"}, {"all_proxy", "socks5://b:2"}}, "a:1"},
      {"all_proxy", {{"all_proxy", "socks://b:2"}}, "b:2"},
      {"http ALL_PROXY ignored", {{"ALL_PROXY", "http://proxy:3128"}}, ""},
      {"http skipped for next", {{"ALL_PROXY", "http://p:3128"}, {"all_proxy", "socks5://q:1"}}, "q:1"},
      {"bad port skipped", {{"SOCKS_SERVER", "bad:0"}, {"all_proxy", "z"}}, "z:1080"},
      {"unparsable skipped", {{"SOCKS_SERVER", "socks5://%zz"}}, ""},
      {"credentials", {{"SOCKS_SERVER", "socks5://u:p@s:5"}}, "s:5", "u", "p"},
      {"host and port without scheme", {{"ALL_PROXY", "10.0.0.1:1081"}}, "10.0.0.1:1081"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialerPtr d = FromEnv(c.env);
    if (c.addr.empty()) {
      // Within this test Direct() is the Named "direct" that WithDirect installed, so the
      // comparison is by identity.
      EXPECT_EQ(d, Direct());
      continue;
    }
    auto* s = dynamic_cast<socks5*>(d.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Addr(), c.addr);
    EXPECT_EQ(s->User(), c.user);
    EXPECT_EQ(s->Password(), c.password);
    EXPECT_EQ(s->Forward(), Direct());
  }
}

// A bypass list wraps the proxy in a PerHost whose default is the socks5 dialer and whose bypass
// is Direct(). Only one variable is read. A non-empty NO_PROXY wins over no_proxy (third case,
// where db2 still goes to the proxy). An empty NO_PROXY falls through to no_proxy (fourth case).
TEST(FromEnvironment, NoProxyPutsTheBypassRulesInFront) {
  WithDirect direct(std::make_shared<Named>("direct"));
  struct Case {
    Env env;
    std::string via1, via2;  // dialer used for "db1:5432" and "db2:5432"
  } cases[] = {
      {{{"SOCKS_SERVER", "p:1"}, {"NO_PROXY", "db1"}}, "direct", "proxy"},
      {{{"SOCKS_SERVER", "p:1"}, {"no_proxy", "db2"}}, "proxy", "direct"},
      {{{"SOCKS_SERVER", "p:1"}, {"NO_PROXY", "db1"}, {"no_proxy", "db2"}}, "direct", "proxy"},
      {{{"SOCKS_SERVER", "p:1"}, {"NO_PROXY", ""}, {"no_proxy", "db2"}}, "proxy", "direct"},
  };
  for (const Case& c : cases) {
    DialerPtr d = FromEnv(c.env);
    auto* ph = dynamic_cast<PerHost*>(d.get());
    ASSERT_NE(ph, nullptr);
    EXPECT_NE(dynamic_cast<socks5*>(ph->Default().get()), nullptr);
    EXPECT_EQ(ph->Bypass(), Direct());
    // Labels each host by which dialer PerHost picks for it.
    auto name = [&](std::string_view host) {
      return ph->DialerForRequest(host) == Direct() ? "direct" : "proxy";
    };
    EXPECT_EQ(name("db1"), c.via1);
    EXPECT_EQ(name("db2"), c.via2);
  }
  // A bypassed destination is dialed directly, unchanged.
  DialerPtr d = FromEnv({{"SOCKS_SERVER", "p:1"}, {"NO_PROXY", "db1"}});
  // A bypassed destination reaches Direct with the caller's network and address as given. A
  // proxied one makes Direct dial the proxy "p:1" over "tcp".
  EXPECT_EQ(DialText(d, "tcp4", "db1:5432"), "direct tcp4 db1:5432");
  // Others go to the proxy, reached through the direct dialer over "tcp".
  EXPECT_EQ(DialText(d, "tcp4", "db2:5432"), "direct tcp p:1");
}

// The no-argument overload reads the real process environment. Both bypass variables are cleared
// so the result is a plain socks5 rather than a PerHost. SOCKS_SERVER is removed right after the
// call, and the built dialer keeps "envproxy:7".
TEST(FromEnvironment, ReadsTheProcessEnvironment) {
  ::setenv("SOCKS_SERVER", "envproxy:7", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  DialerPtr d = FromEnvironment();
  ::unsetenv("SOCKS_SERVER");
  auto* s = dynamic_cast<socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Addr(), "envproxy:7");
}

struct RuleCase {
  std::string host;
  bool bypass;
};

// A host counts as bypassed exactly when DialerForRequest returns the bypass pointer.
void ExpectRules(const PerHost& p, const DialerPtr& bypass, const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(p.DialerForRequest(c.host) == bypass, c.bypass);
  }
}

// "*.corp.local" covers the bare domain and subdomains at any depth, but not "acorp.local".
// Matching is case-sensitive ("DB1", "A.CORP.LOCAL"). A network also matches the IPv4-mapped IPv6
// form of an address inside it. A request "db1." does not match the host "db1".
TEST(PerHost, ZonesNetworksAndHosts) {
  auto def = std::make_shared<Named>("def"), bypass = std::make_shared<Named>("bypass");
  PerHost p(def, bypass);
  p.AddFromString("*.corp.local, 10.0.0.0/8, db1");
  ExpectRules(p, bypass,
              {{"a.corp.local", true},
               {"x.a.corp.local", true},
               {"corp.local", true},
               {"10.1.2.3", true},
               {"10.255.255.255", true},
               {"::ffff:10.1.2.3", true},
               {"db1", true},
               {"db1.corp", false},
               {"DB1", false},
               {"A.CORP.LOCAL", false},
               {"acorp.local", false},
               {"11.0.0.1", false},
               {"db1.", false}});
}

// An entry without "*." is a host and matches only its exact name.
TEST(PerHost, HostEntryWithoutStarMatchesOnlyItself) {
  auto def = std::make_shared<Named>("def"), bypass = std::make_shared<Named>("bypass");
  PerHost p(def, bypass);
  p.AddFromString("corp.local");
  ExpectRules(p, bypass, {{"corp.local", true}, {"a.corp.local", false}});
}

TEST(PerHost, AddressRules) {
  auto def = std::make_shared<Named>("def"), bypass = std::make_shared<Named>("bypass");
  PerHost p(def, bypass);
  p.AddFromString(" 1.2.3.4 ,, ::1, fd00::/8,bad/xx, 192.168.0.0/16 , ::ffff:172.16.0.0/108, *.2.3.4, 10.0.0.0/33,\t5.6.7.8\n");
  ExpectRules(p, bypass,
              {{"1.2.3.4", true},
               {"::ffff:1.2.3.4", true},
               {"::1", true},
               {"0:0:0:0:0:0:0:1", true},
               {"fd12::5", true},
               {"fe80::1", false},
               {"192.168.7.7", true},
               {"::ffff:192.168.1.1", true},
               {"172.16.9.9", true},
               {"172.32.0.1", false},
               {"5.6.7.8", true},
               {"bad/xx", false},
               {"10.0.0.1", false},
               // Zones are not consulted for addresses.
               {"1.2.3.5", false},
               {"9.2.3.4", false},
               {"a.2.3.4", true}});
}

// AddZone drops leading and trailing dots, so ".x.net." covers x.net and a.x.net. AddHost drops a
// trailing dot, so the rule "host." matches the request "host" but not "host.". An IPv4-mapped IP
// rule matches the plain IPv4 address. AddFromString drops trailing dots from zones and hosts
// alike.
TEST(PerHost, AddOperations) {
  auto def = std::make_shared<Named>("def"), bypass = std::make_shared<Named>("bypass");
  PerHost p(def, bypass);
  p.AddZone("example.org");
  p.AddZone(".x.net.");
  p.AddHost("host.");
  p.AddIP(asio::ip::make_address("::ffff:9.9.9.9"));
  p.AddNetwork(*IPNetwork::Parse("2001:db8::/32"));
  p.AddFromString("*.trailing.dot., plain.");
  ExpectRules(p, bypass,
              {{"example.org", true},
               {"www.example.org", true},
               {"x.net", true},
               {"a.x.net", true},
               {"host", true},
               {"host.", false},
               {"9.9.9.9", true},
               {"2001:db8::1", true},
               {"2001:db9::1", false},
               {"a.trailing.dot", true},
               {"plain", true},
               {"other", false}});
}

// Dial splits off the port only to choose a dialer, then passes the original address on unchanged,
// brackets and "%eth0" zone included. An address with no port fails with SplitHostPort's message
// before any dialer is called.
TEST(PerHost, DialSplitsThePortAndKeepsTheAddress) {
  auto def = std::make_shared<Named>("def"), bypass = std::make_shared<Named>("bypass");
  auto p = NewPerHost(def, bypass);
  p->AddFromString("*.corp.local, ::1, 127.0.0.0/8");
  struct Case {
    std::string address, want;
  } cases[] = {
      {"a.corp.local:443", "bypass tcp a.corp.local:443"},
      {"[::1]:80", "bypass tcp [::1]:80"},
      {"127.0.0.1:9", "bypass tcp 127.0.0.1:9"},
      {"example.com:443", "def tcp example.com:443"},
      {"[fe80::1%eth0]:80", "def tcp [fe80::1%eth0]:80"},
      {"example.com", "address example.com: missing port in address"},
  };
  for (const Case& c : cases) EXPECT_EQ(DialText(p, "tcp", c.address), c.want);
}

TEST(IPNetwork, Parse) {
  EXPECT_FALSE(IPNetwork::Parse("10.0.0.0"));
  EXPECT_FALSE(IPNetwork::Parse("10.0.0.0/"));
  EXPECT_FALSE(IPNetwork::Parse("10.0.0.0/33"));
  EXPECT_FALSE(IPNetwork::Parse("::/129"));
  EXPECT_FALSE(IPNetwork::Parse("10.0.0.0/+8"));
  EXPECT_FALSE(IPNetwork::Parse("host/8"));
  auto n = IPNetwork::Parse("10.1.2.3/8");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ip.to_string(), "10.0.0.0");
  EXPECT_EQ(n->prefix, 8);
  auto all = IPNetwork::Parse("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains(asio::ip::make_address("203.0.113.7")));
  EXPECT_FALSE(all->Contains(asio::ip::make_address("2001:db8::1")));
}

}  // namespace
}  // namespace hb::net
