// Parse: command-line syntax, the environment, precedence and recorded
// sources, bundles, and the switches that end the process.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "test_agent.hpp"

namespace hb::config {
namespace {

using testing::TempDir;
using testing::TestAgent;
using namespace std::chrono_literals;

// With no arguments, an empty environment and no config files, Parse returns a value that tests
// false, which is how success shows throughout these tests. CurrentConfig then holds the twelve
// options TestAgent adds plus the seven that Init registers, hidden ones included. Each entry has
// an empty Source because no source set it, and defaults appear in text form, so the thirty-minute
// interval reads "30m0s".
TEST(Parse, NothingGivenKeepsDefaultsWithEmptySources) {
  TestAgent a;
  ASSERT_FALSE(a.cfg.Parse({}));
  const CurrentOptions cur = a.cfg.CurrentConfig();
  EXPECT_EQ(cur.size(), 12u + 7u) << "hidden options are reported too";
  for (const auto& [name, opt] : cur) EXPECT_EQ(opt.Source, "") << name;
  EXPECT_EQ(cur.at("aggr-uri").Value, "/run/agg/ipc.gob,127.0.0.1:8034");
  EXPECT_EQ(cur.at("cloud-tags-interval").Value, "30m0s");
  // StringChoose reports the chosen text, not the number that text maps to.
  EXPECT_EQ(cur.at("count-file-descriptors").Value, "auto");
  EXPECT_TRUE(cur.at("api-token").Sensitive);
  EXPECT_FALSE(cur.at("host-id").Sensitive);
  EXPECT_TRUE(a.exits.empty());
  EXPECT_EQ(a.out.str(), "");
}

// The first bad argument ends Parse with an exact error text, and Exit is never called. That is
// why "-x" placed before "-version" yields the unknown-flag error instead of printing the version.
// A fresh TestAgent per case keeps one case's settings out of the next.
TEST(Parse, CommandLineSyntaxErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // One or two leading dashes mean the same flag, and messages always name it with one dash. Three
  // dashes or a name starting with "=" is bad syntax. host-id is unsigned, so "-1" is a parse
  // error, while 0x100000000 overflows the int log-level and is a range error. Values in messages
  // are quoted with escapes, as the tab case shows.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-x", "-version"}, "flag provided but not defined: -x"},
      {{"-api-token"}, "flag needs an argument: -api-token"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-dry-run=maybe"}, R"(invalid boolean value "maybe" for -dry-run: parse error)"},
      {{"-host-id", "abc"}, R"(invalid value "abc" for flag -host-id: parse error)"},
      {{"-host-id=-1"}, R"(invalid value "-1" for flag -host-id: parse error)"},
      {{"-log-level=0x100000000"}, R"(invalid value "0x100000000" for flag -log-level: value out of range)"},
      {{"-count-file-descriptors=maybe"},
       R"(invalid value "maybe" for flag -count-file-descriptors: value not allowed)"},
      {{"-aggr-uri=,"}, R"(invalid value "," for flag -aggr-uri: empty list)"},
      {{"-host-id=\t\"x"}, R"(invalid value "\t\"x" for flag -host-id: parse error)"},
  };
  for (const Case& c : cases) {
    TestAgent a;
    EXPECT_EQ(a.cfg.Parse(c.args).Text(), c.err) << c.args[0];
    EXPECT_TRUE(a.exits.empty()) << c.args[0];
  }
}

TEST(Parse, CommandLineValuesAndLeftovers) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
    bool dryRun;
    std::vector<std::string> left;
  };
  // A string option takes the next argument even when it starts with a dash. A boolean without "="
  // never takes the next argument, so "false" becomes a leftover and dry-run is true. A later
  // occurrence overrides an earlier one. Parsing stops at the first non-flag argument, including a
  // lone "-", which stays among the leftovers. Only the first "--" stops parsing and is dropped.
  const std::vector<Case> cases = {
      {{"-api-token", "-x"}, "-x", false, {}},  // the next argument, whatever it looks like
      {{"--api-token=a=b"}, "a=b", false, {}},
      {{"-api-token=1", "--api-token", "2"}, "2", false, {}},
      {{"-dry-run", "false", "rest"}, "", true, {"false", "rest"}},
      {{"-dry-run=false"}, "", false, {}},
      {{"--dry-run=T", "-api-token=t"}, "t", true, {}},
      {{"arg", "-api-token=t"}, "", false, {"arg", "-api-token=t"}},
      {{"-", "-api-token=t"}, "", false, {"-", "-api-token=t"}},
      {{"--", "-api-token=t"}, "", false, {"-api-token=t"}},
      {{"-api-token=t", "--", "--"}, "t", false, {"--"}},
  };
  for (const Case& c : cases) {
    TestAgent a;
    ASSERT_FALSE(a.cfg.Parse(c.args)) << c.args[0];
    EXPECT_EQ(a.apiToken, c.token) << c.args[0];
    EXPECT_EQ(a.dryRun, c.dryRun) << c.args[0];
    EXPECT_EQ(a.cfg.Args(), c.left) << c.args[0];
    EXPECT_EQ(a.cfg.NArg(), c.left.size());
  }
}

// Each occurrence of a list option replaces the whole list, default included: "x,y" is discarded
// once "z" follows.
TEST(Parse, RepeatedListOptionIsReplacedNotExtended) {
  TestAgent a;
  ASSERT_FALSE(a.cfg.Parse({"-aggr-uri=x,y", "-aggr-uri", "z"}));
  EXPECT_EQ(a.aggrURI.Items(), std::vector<std::string>{"z"});
}

// ParseCommandLine takes argc and argv as main receives them. If "prog" were not skipped as
// argv[0], it would end parsing as a positional argument and api-token would stay unset. The two
// entry points record different source names: "cmdline" and "args".
TEST(Parse, SourceNamesOfTheTwoEntryPoints) {
  TestAgent a;
  std::string prog = "prog", opt = "-api-token=x";
  char* argv[] = {prog.data(), opt.data(), nullptr};
  ASSERT_FALSE(a.cfg.ParseCommandLine(2, argv));
  EXPECT_EQ(a.apiToken, "x");
  EXPECT_EQ(a.cfg.Source("api-token"), "cmdline");

  TestAgent b;
  ASSERT_FALSE(b.cfg.Parse({"-api-token=x"}));
  EXPECT_EQ(b.cfg.CurrentConfig().at("api-token").Source, "args");
}

// The command line beats the environment, the environment beats config files, and files beat
// defaults. ConfigFile is a comma-separated list. host-id is set by both files, and 11 comes from
// the first file. log-level is "6" in a file but 5 from HB_LOG_LEVEL, so the environment wins.
// OTHER_X lacks the prefix and is ignored. Files accept JSON numbers as well as strings, and both
// are reported as text.
TEST(Parse, PrecedenceOfCommandLineEnvironmentAndFiles) {
  TempDir dir;
  const std::string first = dir.Write("first.conf", R"({"api-token": "file1", "host-id": 11, "log-level": "6"})");
  const std::string second = dir.Write("second.conf", R"({"host-id": 22, "log-max-size": "7", "max-processes": 5})");
  TestAgent a({"HB_API_TOKEN=env", "HB_LOG_LEVEL=5", "HB_PROXY_URI=proxy-env", "OTHER_X=1"}, first + "," + second);
  ASSERT_FALSE(a.cfg.Parse({"-proxy-uri=cli"}));

  const CurrentOptions cur = a.cfg.CurrentConfig();
  auto expect = [&](const std::string& name, const std::string& value, const std::string& source) {
    EXPECT_EQ(cur.at(name).Value, value) << name;
    EXPECT_EQ(cur.at(name).Source, source) << name;
  };
  expect("proxy-uri", "cli", "args");
  expect("api-token", "env", "environ");
  expect("log-level", "5", "environ");
  expect("host-id", "11", "cfgfile");  // the first file in the list wins
  expect("log-max-size", "7", "cfgfile");
  expect("max-processes", "5", "cfgfile");
  expect("dry-run", "false", "");
  EXPECT_FALSE(a.cfg.IsSet("config-file")) << "the default file list was not given by a source";
}

// Normalize strips the exact, case-sensitive "HB_" prefix, lowercases the name, turns underscores
// into dashes and splits at the first "=", so "a=b" keeps its inner "=". A later duplicate wins,
// so HB_X=1 beats HB_X=0. Entries with no "=" or another prefix (hb_, HBX_, XHB_) are dropped, and
// unknown names such as anything-else are still returned.
TEST(Parse, EnvironmentNaming) {
  TestAgent probe;
  probe.cfg.EnvPrefix = "HB";
  const std::map<std::string, std::string> want = {
      {"api-token", "a=b"}, {"log-max-size", "3"}, {"anything-else", ""}, {"x", "1"}};
  EXPECT_EQ(probe.cfg.Normalize({"HB_API_TOKEN=a=b", "HB_LOG_MAX_SIZE=3", "HB_ANYTHING_ELSE=", "HB_X=0", "HB_X=1",
                                 "hb_api_token=y", "HBX_Y=1", "HB_NOEQUALS", "XHB_Y=2"}),
            want);

  // Wrong case of the prefix sets nothing; an empty value sets the empty
  // text and counts as set, so a file cannot change it afterwards.
  TempDir dir;
  const std::string file = dir.Write("c.conf", R"({"api-token": "file", "proxy-uri": "file"})");
  TestAgent a({"hb_api_token=y", "HB_PROXY_URI="}, file);
  ASSERT_FALSE(a.cfg.Parse({}));
  EXPECT_EQ(a.apiToken, "file");
  EXPECT_EQ(a.cfg.Source("api-token"), "cfgfile");
  EXPECT_EQ(a.proxyURI, "");
  EXPECT_EQ(a.cfg.Source("proxy-uri"), "environ");
}

// Environment values that fail to parse, fail validation or name no option are skipped without
// ending Parse. The option stays unset, so the file can still supply host-id, here as the JSON
// string "42". Failed values also leave the bound fields alone, apart from the list-clearing
// effect noted below.
TEST(Parse, RejectedEnvironmentValuesAreIgnoredAndLeaveTheOptionUnset) {
  TempDir dir;
  const std::string file = dir.Write("c.conf", R"({"host-id": "42"})");
  TestAgent a({"HB_HOST_ID=abc", "HB_AGGR_URI=,", "HB_NO_SUCH_OPTION=1", "HB_DRY_RUN=maybe"}, file);
  ASSERT_FALSE(a.cfg.Parse({}));
  EXPECT_EQ(a.hostID, 42u);
  EXPECT_EQ(a.cfg.Source("host-id"), "cfgfile");
  EXPECT_TRUE(a.aggrURI.empty()) << "a list set from \",\" is emptied even though the setting fails";
  EXPECT_FALSE(a.cfg.IsSet("aggr-uri"));
  EXPECT_FALSE(a.dryRun);
}

// An empty command-line value still blocks HB_PROXY_URI. IsSet is therefore true while Source is
// empty, so an empty Source cannot be read as "unset".
TEST(Parse, EmptyCommandLineTextCountsAsSetWithoutASource) {
  TestAgent a({"HB_PROXY_URI=from-env"});
  ASSERT_FALSE(a.cfg.Parse({"-proxy-uri="}));
  EXPECT_EQ(a.proxyURI, "");
  EXPECT_TRUE(a.cfg.IsSet("proxy-uri"));
  EXPECT_EQ(a.cfg.Source("proxy-uri"), "");

  // The comparison is with the empty text, not the default: an option given
  // its default value explicitly does get the source.
  TestAgent b({"HB_LOG_LEVEL=6"});
  ASSERT_FALSE(b.cfg.Parse({"-log-level=4"}));
  EXPECT_EQ(b.logLevel, 4);
  EXPECT_EQ(b.cfg.Source("log-level"), "args");
}

// The prefix is checked before any source is applied, so even the valid command-line api-token is
// not stored.
TEST(Parse, EnvironmentPrefixWithEqualsSignFailsBeforeReadingAnything) {
  TestAgent a({"HB=_X=1"});
  a.cfg.EnvPrefix = "HB=";
  EXPECT_EQ(a.cfg.Parse({"-api-token=x"}).Text(), "invalid character in environment prefix: '='");
  EXPECT_EQ(a.apiToken, "");
}

// -version prints the name and Version, then calls Exit(0). The test's Exit only records the
// status, so Parse returns normally. -build-version prints BuildVersion even when -version=false
// is also given.
TEST(Parse, VersionAndBuildVersionStopBeforeOtherSources) {
  TestAgent a({"HB_API_TOKEN=y"});
  ASSERT_FALSE(a.cfg.Parse({"-version"}));
  EXPECT_EQ(a.out.str(), "hb-os-metrics version 1.8.433\n");
  EXPECT_EQ(a.exits, std::vector<int>{0});
  EXPECT_EQ(a.cfg.Source("api-token"), "") << "the environment is applied after the version check";

  TestAgent b;
  ASSERT_FALSE(b.cfg.Parse({"-build-version", "-version=false"}));
  EXPECT_EQ(b.out.str(), "built today\n");
  EXPECT_EQ(b.exits, std::vector<int>{0});
}

// Every help spelling reads the environment and config files first, then prints usage and calls
// Exit(0). The text begins with the name, " is " and Synopsis. -help-json prints a single compact
// line without scopes. Unlike the environment, a config file error ends Parse: host-id "abc"
// returns "parse error" before anything is printed or any exit occurs.
TEST(Parse, HelpIsHonouredOnlyAfterEveryOtherSourceWasRead) {
  for (const char* flag : {"-help", "-h", "--help"}) {
    TestAgent a;
    ASSERT_FALSE(a.cfg.Parse({flag}));
    EXPECT_EQ(a.exits, std::vector<int>{0}) << flag;
    EXPECT_TRUE(a.out.str().starts_with("hb-os-metrics is an agent\n\n")) << flag;
    EXPECT_EQ(a.out.str().find("-dry-run"), std::string::npos) << "hidden options are left out";
  }

  TestAgent j;
  ASSERT_FALSE(j.cfg.Parse({"-help-json"}));
  EXPECT_EQ(j.exits, std::vector<int>{0});
  EXPECT_TRUE(j.out.str().starts_with(R"({"name":"hb-os-metrics","version":"1.8.433","synopsis":"an agent",)"));
  EXPECT_EQ(j.out.str().find('\n'), j.out.str().size() - 1) << "one compact line";
  EXPECT_EQ(j.out.str().find("scope"), std::string::npos);

  TempDir dir;
  const std::string bad = dir.Write("bad.conf", R"({"host-id": "abc"})");
  TestAgent b({}, bad);
  EXPECT_EQ(b.cfg.Parse({"-help"}).Text(), "parse error");
  EXPECT_TRUE(b.exits.empty());
  EXPECT_EQ(b.out.str(), "");
}

// With no Exit set, -version ends the process itself with status 0, so std::abort is never
// reached. The "threadsafe" style makes googletest run the death test in a freshly started copy of
// the test binary.
TEST(ParseDeathTest, DefaultExitEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::ostringstream out;
        Config cfg;
        cfg.Out = &out;
        cfg.Name = "prog";
        cfg.Environ = std::vector<std::string>{};
        (void)cfg.Parse({"-version"});
        std::abort();  // not reached
      },
      ::testing::ExitedWithCode(0), "");
}

// SetMultipleWithSource ranks below every parsed source and changes only options that no source
// set. api-token (command line), log-max-size (environment) and max-processes (file) keep their
// values, while the unset log-level takes "6" with source "api". A bad value ("abc") and an
// unknown name are ignored. SetMultiple then sets host-id as set but with no source, and it cannot
// change log-level, which is already set.
TEST(SetMultipleWithSource, RanksBelowEveryParsedSource) {
  TempDir dir;
  const std::string file = dir.Write("c.conf", R"({"max-processes": 7})");
  TestAgent a({"HB_LOG_MAX_SIZE=9"}, file);
  ASSERT_FALSE(a.cfg.Parse({"-api-token=cli"}));
  a.cfg.SetMultipleWithSource("api", {{"api-token", "api"},
                                      {"log-max-size", "1"},
                                      {"max-processes", "1"},
                                      {"log-level", "6"},
                                      {"host-id", "abc"},
                                      {"no-such-option", "1"}});
  EXPECT_EQ(a.apiToken, "cli");
  EXPECT_EQ(a.logMaxSize, 9);
  EXPECT_EQ(a.maxProcesses, 7);
  EXPECT_EQ(a.logLevel, 6);
  EXPECT_EQ(a.cfg.Source("log-level"), "api");
  EXPECT_EQ(a.hostID, 0u);
  EXPECT_EQ(a.cfg.Source("host-id"), "");

  a.cfg.SetMultiple({{"host-id", "5"}, {"log-level", "1"}});
  EXPECT_EQ(a.hostID, 5u);
  EXPECT_TRUE(a.cfg.IsSet("host-id"));
  EXPECT_EQ(a.cfg.Source("host-id"), "");
  EXPECT_EQ(a.logLevel, 6) << "already set by the API";
}

// A bundle whose choices imply settings of other options.
struct BundleAgent : TestAgent {
  Bundle profile{{{"fast", {"cloud-tags-interval=1s", "dry-run"}},
                  {"slow", {"cloud-tags-interval=1m"}},
                  {"broken", {"no-such-option=1"}}}};
  BundleAgent(std::vector<std::string> env = {}, std::string files = "") : TestAgent(std::move(env), std::move(files)) {
    cfg.Add(profile, "profile", "A preset");
  }
};

// A bundle's implied settings take the name of the source that chose it and rank just below that
// source. An explicit value from the same or a higher source wins, but the bundle beats lower
// sources. For example, HB_PROFILE=fast sets 1s from "environ" and the file's 3s is ignored. With
// -profile=slow given, the environment's fast is never applied, and the interval reads "1m0s".
TEST(Bundles, ImpliedSettingsRankJustBelowTheSourceThatSelectedThem) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;  // JSON, empty for none
    std::string interval;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"cmdline bundle", {"-profile=fast"}, {}, "", "1s", "args"},
      {"cmdline beats its bundle", {"-profile=fast", "-cloud-tags-interval=5s"}, {}, "", "5s", "args"},
      {"cmdline bundle beats env", {"-profile=fast"}, {"HB_CLOUD_TAGS_INTERVAL=2s"}, "", "1s", "args"},
      {"env beats env bundle", {}, {"HB_PROFILE=fast", "HB_CLOUD_TAGS_INTERVAL=2s"}, "", "2s", "environ"},
      {"env bundle beats file", {}, {"HB_PROFILE=fast"}, R"({"cloud-tags-interval": "3s"})", "1s", "environ"},
      {"file beats file bundle", {}, {}, R"({"profile": "slow", "cloud-tags-interval": "3s"})", "3s", "cfgfile"},
      {"file bundle", {}, {}, R"({"profile": "slow"})", "1m0s", "cfgfile"},
      {"env beats file bundle", {}, {"HB_CLOUD_TAGS_INTERVAL=2s"}, R"({"profile": "slow"})", "2s", "environ"},
      {"first source's choice", {"-profile=slow"}, {"HB_PROFILE=fast"}, "", "1m0s", "args"},
  };
  for (const Case& c : cases) {
    // A fresh directory per case; an empty JSON text means ConfigFile stays empty.
    TempDir files;
    BundleAgent a(c.env, c.file.empty() ? "" : files.Write("c.conf", c.file));
    ASSERT_FALSE(a.cfg.Parse(c.args)) << c.name;
    const CurrentOption cur = a.cfg.CurrentConfig().at("cloud-tags-interval");
    EXPECT_EQ(cur.Value, c.interval) << c.name;
    EXPECT_EQ(cur.Source, c.source) << c.name;
  }

  BundleAgent a;
  ASSERT_FALSE(a.cfg.Parse({"-profile=fast"}));
  EXPECT_TRUE(a.dryRun) << "an entry without \"=\" means true";
  EXPECT_EQ(a.cfg.Source("dry-run"), "args");
}

// Failures among implied settings end Parse even when the bundle was chosen through the
// environment, unlike ordinary environment values. An unknown choice is an invalid-value error for
// the bundle option.
TEST(Bundles, ErrorsOfImpliedSettingsEndParse) {
  BundleAgent a;
  EXPECT_EQ(a.cfg.Parse({"-profile=broken"}).Text(), "no such flag -no-such-option");
  BundleAgent b({"HB_PROFILE=broken"});
  EXPECT_EQ(b.cfg.Parse({}).Text(), "no such flag -no-such-option");
  BundleAgent c;
  EXPECT_EQ(c.cfg.Parse({"-profile=medium"}).Text(),
            R"(invalid value "medium" for flag -profile: invalid bundle value medium)");
}

// Choosing a bundle through SetMultipleWithSource applies its settings with source "api" and
// changes the bundle's reported choice, yet the profile option itself stays unset. A second choice
// is ignored. A bundle chosen on the command line keeps its implied 1s, because "api" ranks below
// "args".
TEST(Bundles, SetMultipleWithSourceSelectsWithoutSettingTheBundle) {
  BundleAgent a;
  ASSERT_FALSE(a.cfg.Parse({}));
  a.cfg.SetMultipleWithSource("api", {{"profile", "slow"}});
  EXPECT_EQ(a.cloudTagsInterval, 1min);
  EXPECT_EQ(a.cfg.Source("cloud-tags-interval"), "api");
  EXPECT_EQ(a.profile.String(), "slow");
  EXPECT_FALSE(a.cfg.IsSet("profile"));

  // Already selected: a second selection is ignored.
  a.cfg.SetMultipleWithSource("api", {{"profile", "fast"}});
  EXPECT_EQ(a.profile.String(), "slow");
  EXPECT_FALSE(a.dryRun);

  // A selection made on the command line is kept, and so is what it implied.
  BundleAgent b;
  ASSERT_FALSE(b.cfg.Parse({"-profile=fast"}));
  b.cfg.SetMultipleWithSource("api", {{"profile", "slow"}, {"cloud-tags-interval", "1h"}});
  EXPECT_EQ(b.cloudTagsInterval, 1s);
}

}  // namespace
}  // namespace hb::config
