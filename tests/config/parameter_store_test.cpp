/*
 * Tests reading options from a paged parameter store through the ParameterStoreClient interface.
 * FakeStore answers each GetParametersByPath call from a table keyed by path and token, and
 * records every request, so the tests can check which pages were fetched and in what order.
 * ReadParameterStore is tested on its own for prefix forms, name stripping, paging and errors.
 * StoreAgent then installs a client factory on cfg, which Parse calls only when a prefix is set;
 * the store's values rank below the arguments and the environment.
 */
#include "config/parameter_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "test_agent.hpp"

namespace hb::config {
namespace {

using testing::TestAgent;

// Serves pages per (path, token sent); records every request.
class FakeStore : public ParameterStoreClient {
 public:
  struct Reply {
    std::optional<ParametersPage> page;
    hb::Error err;
  };
  // The key is (path, token sent), with token "" standing for the first request, which carries no
  // token.
  std::map<std::pair<std::string, std::string>, Reply> replies;  // token "" = first request
  std::vector<std::pair<std::string, std::optional<std::string>>> requests;

  void Page(const std::string& path, const std::string& token, std::vector<std::optional<Parameter>> params,
            std::optional<std::string> next = std::nullopt) {
    // Leaving next absent marks this as the last page of the path.
    replies[{path, token}] = Reply{ParametersPage{std::move(params), std::move(next)}, {}};
  }

  std::pair<std::optional<ParametersPage>, hb::Error> GetParametersByPath(
      const std::string& path, const std::optional<std::string>& nextToken) override {
    requests.emplace_back(path, nextToken);
    // After 100 requests an error comes back, so a reader that never stops paging fails the test
    // instead of hanging.
    if (requests.size() > 100) return {std::nullopt, hb::Error("the reader is looping")};
    const auto it = replies.find({path, nextToken.value_or("")});
    // An unknown path or token answers an empty page with no error.
    if (it == replies.end()) return {ParametersPage{}, {}};
    return {it->second.page, it->second.err};
  }
};

Parameter P(const std::string& name, const std::string& value) { return Parameter{name, value}; }

TEST(ReadParameterStore, FirstPrefixWinsAndOnlyOneLevelIsRead) {
  FakeStore store;
  // Names lose their prefix. For an option found under both prefixes, the earlier prefix /a wins.
  // Each prefix is asked once with no token because no page names a next one.
  store.Page("/a/", "", {P("/a/log-level", "6"), P("/a/api-token", "secret"), P("/a/extra/api-token", "deep")});
  store.Page("/b/", "", {P("/b/log-level", "2"), P("/b/host-id", "7")});
  auto [settings, err] = ReadParameterStore(store, "/a,/b");
  ASSERT_FALSE(err);
  // The store itself answers only one level; a deeper name that it did send
  // would keep its remainder as the option name.
  const std::map<std::string, std::string> want = {
      {"log-level", "6"}, {"api-token", "secret"}, {"extra/api-token", "deep"}, {"host-id", "7"}};
  EXPECT_EQ(settings, want);
  const decltype(store.requests) wantRequests = {{"/a/", std::nullopt}, {"/b/", std::nullopt}};
  EXPECT_EQ(store.requests, wantRequests);
}

TEST(ReadParameterStore, PrefixFormsAndParameterNames) {
  FakeStore store;
  // Both "/a" and "/a/" request "/a/". The prefix itself, the bare prefix, a null entry and a
  // nameless parameter are dropped. A missing value becomes "", a name outside the prefix is kept
  // whole, and the first of two duplicate names is kept.
  store.Page("/a/", "", {P("/a", "prefix itself"), P("/a/", "exactly the prefix"), std::nullopt,
                         Parameter{std::nullopt, "no name"}, Parameter{"/a/no-value", std::nullopt},
                         P("/other/path-name", "x"), P("/a/dup", "1"), P("/a/dup", "2")});
  store.Page("/", "", {P("/top", "level")});

  for (const std::string prefixes : {"/a", "/a/"}) {
    store.requests.clear();
    auto [settings, err] = ReadParameterStore(store, prefixes);
    ASSERT_FALSE(err);
    const std::map<std::string, std::string> want = {
        {"no-value", ""}, {"/other/path-name", "x"}, {"dup", "1"}};
    EXPECT_EQ(settings, want) << prefixes;
    EXPECT_EQ(store.requests.size(), 1u);
  }

  // A list ending in "," also reads the top level of the store.
  auto [settings, err] = ReadParameterStore(store, "/a/,");
  ASSERT_FALSE(err);
  EXPECT_EQ(settings.at("top"), "level");

  store.requests.clear();
  auto [none, noErr] = ReadParameterStore(store, "");
  EXPECT_FALSE(noErr);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(store.requests.empty()) << "an empty list contacts nobody";
}

TEST(ReadParameterStore, PagingStopsAtAnAbsentEmptyOrRepeatedToken) {
  FakeStore store;
  store.Page("/p/", "", {P("/p/one", "1")}, "t1");
  store.Page("/p/", "t1", {P("/p/two", "2")}, "t2");
  // Reading stops when the next token is absent, empty or equal to the token just sent, so /p
  // takes three requests and /q one.
  store.Page("/p/", "t2", {P("/p/three", "3")}, "t2");  // repeats the token it was sent
  store.Page("/q/", "", {P("/q/four", "4")}, "");
  auto [settings, err] = ReadParameterStore(store, "/p,/q");
  ASSERT_FALSE(err);
  EXPECT_EQ(settings.size(), 4u);
  const decltype(store.requests) want = {
      {"/p/", std::nullopt}, {"/p/", "t1"}, {"/p/", "t2"}, {"/q/", std::nullopt}};
  EXPECT_EQ(store.requests, want);
}

TEST(ReadParameterStore, ErrorsReturnWhatWasGatheredSoFar) {
  FakeStore store;
  store.Page("/a/", "", {P("/a/x", "1")}, "t1");
  store.replies[{"/a/", "t1"}] = {std::nullopt, hb::Error("AccessDeniedException: no")};
  // The error on /a's second page ends reading: the first page's settings come back with it, and
  // /b is never asked (2 requests).
  auto [settings, err] = ReadParameterStore(store, "/a,/b");
  EXPECT_EQ(err.Text(), "AccessDeniedException: no");
  EXPECT_EQ(settings, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(store.requests.size(), 2u);

  // A reply with neither a page nor an error is reported as "unexpected EOF".
  store.replies[{"/a/", "t1"}] = {std::nullopt, {}};
  auto [eofSettings, eofErr] = ReadParameterStore(store, "/a");
  EXPECT_EQ(eofErr.Text(), "unexpected EOF");
}

// The agent with a store behind it.
struct StoreAgent : TestAgent {
  FakeStore* store = nullptr;  // owned by the registry once created
  int created = 0;
  std::vector<std::string> names;

  explicit StoreAgent(std::vector<std::string> env = {}) : TestAgent(std::move(env)) {
    // The factory counts its calls and builds a store with one page under /prod/agent/. That page
    // includes a host-id the option refuses and a name that is no option.
    cfg.NewParameterStoreClient = [this]() -> std::pair<std::unique_ptr<ParameterStoreClient>, hb::Error> {
      ++created;
      auto s = std::make_unique<FakeStore>();
      s->Page("/prod/agent/", "", {P("/prod/agent/log-level", "6"), P("/prod/agent/api-token", "store"),
                                   P("/prod/agent/host-id", "abc"), P("/prod/agent/unknown", "1")});
      store = s.get();
      return {std::move(s), hb::Error()};
    };
  }
};

TEST(ParseWithParameterStore, LowestOfTheParsedSources) {
  StoreAgent a;
  // The store fills log-level with source "awsps", but the argument wins for api-token.
  ASSERT_FALSE(a.cfg.Parse({"-parameter-store-prefix=/prod/agent", "-api-token=cli"}));
  EXPECT_EQ(a.created, 1);
  EXPECT_EQ(a.logLevel, 6);
  EXPECT_EQ(a.cfg.Source("log-level"), "awsps");
  EXPECT_EQ(a.apiToken, "cli");
  EXPECT_EQ(a.cfg.Source("api-token"), "args");
  // Unlike a config file member, a store value the option refuses does not end Parse; the option
  // simply stays unset.
  EXPECT_EQ(a.hostID, 0u) << "a rejected value is dropped silently";
  EXPECT_FALSE(a.cfg.IsSet("host-id"));

  // The prefix may come from the environment too.
  StoreAgent b({"HB_PARAMETER_STORE_PREFIX=/prod/agent"});
  ASSERT_FALSE(b.cfg.Parse({}));
  EXPECT_EQ(b.apiToken, "store");
  EXPECT_EQ(b.cfg.Source("parameter-store-prefix"), "environ");
}

TEST(ParseWithParameterStore, NoPrefixNoClient) {
  StoreAgent a;
  ASSERT_FALSE(a.cfg.Parse({}));
  // With no prefix the factory is never called, and without a factory Parse still succeeds.
  EXPECT_EQ(a.created, 0);

  TestAgent noFactory;
  ASSERT_FALSE(noFactory.cfg.Parse({}));
}

TEST(ParseWithParameterStore, ClientAndRequestFailuresEndParse) {
  TestAgent noFactory({"HB_PARAMETER_STORE_PREFIX=/x"});
  // A prefix with no factory, or a factory giving a null client with no error, ends Parse with
  // this message. A factory's own error is passed through as its text.
  EXPECT_EQ(noFactory.cfg.Parse({}).Text(), "failed to create ssm client");

  TestAgent nullClient;
  nullClient.cfg.NewParameterStoreClient = [] {
    return std::pair<std::unique_ptr<ParameterStoreClient>, hb::Error>{nullptr, hb::Error()};
  };
  EXPECT_EQ(nullClient.cfg.Parse({"-parameter-store-prefix=/x"}).Text(), "failed to create ssm client");

  TestAgent configErr;
  configErr.cfg.NewParameterStoreClient = [] {
    return std::pair<std::unique_ptr<ParameterStoreClient>, hb::Error>{nullptr, hb::Error("no region")};
  };
  EXPECT_EQ(configErr.cfg.Parse({"-parameter-store-prefix=/x"}).Text(), "no region");

  StoreAgent failing;
  failing.cfg.NewParameterStoreClient = [] {
    auto s = std::make_unique<FakeStore>();
    s->Page("/ok/", "", {P("/ok/log-level", "6")});
    s->replies[{"/bad/", ""}] = {std::nullopt, hb::Error("ParameterNotFound")};
    return std::pair<std::unique_ptr<ParameterStoreClient>, hb::Error>{std::move(s), hb::Error()};
  };
  // A request error ends Parse, and nothing read from the store is applied, not even the /ok page
  // read before it, so logLevel keeps 4.
  EXPECT_EQ(failing.cfg.Parse({"-parameter-store-prefix=/ok,/bad"}).Text(), "ParameterNotFound");
  EXPECT_EQ(failing.logLevel, 4) << "nothing read from the store is applied";
}

}  // namespace
}  // namespace hb::config
