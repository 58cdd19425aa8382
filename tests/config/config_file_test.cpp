// Configuration files: decoding, the value-to-text conversion, and how a file
// feeds Parse.
#include "config/config_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "test_agent.hpp"

namespace hb::config {
namespace {

using testing::TempDir;
using testing::TestAgent;

// JSON numbers take the Message layout, so 1000000 becomes "1e+06" and the 20-digit integer keeps
// 17 significant digits. Strings stay verbatim and null is "<nil>". Arrays print space-separated
// in brackets, and objects print as "map[...]" with their keys sorted.
TEST(DecodeConfig, ConvertsEveryJSONValueToText) {
  const auto [settings, err] = DecodeConfig(R"({
    "int": 12, "million": 1000000, "small": 0.000015, "tenth": 0.1, "neg": -2.50,
    "big": 12345678901234567890, "exp": 1E2, "zero": 0,
    "str": "1000000", "empty": "", "t": true, "f": false, "null": null,
    "list": [1, "a b", true, null, [2.5, []]],
    "obj": {"b": 1, "a": "x"},
    "esc": "tab\there \u00e9 <&>"
  })");
  ASSERT_FALSE(err) << err.Text();
  const std::map<std::string, std::string> want = {
      {"int", "12"},
      {"million", "1e+06"},
      {"small", "1.5e-05"},
      {"tenth", "0.1"},
      {"neg", "-2.5"},
      {"big", "1.2345678901234567e+19"},
      {"exp", "100"},
      {"zero", "0"},
      {"str", "1000000"},
      {"empty", ""},
      {"t", "true"},
      {"f", "false"},
      {"null", "<nil>"},
      {"list", "[1 a b true <nil> [2.5 []]]"},
      {"obj", "map[a:x b:1]"},
      {"esc", "tab\there \u00e9 <&>"},
  };
  EXPECT_EQ(settings, want);
}

TEST(DecodeConfig, FailsCleanlyOnAnythingButAnObject) {
  // Every text that is not one well-formed object must fail: trailing data, a trailing comma,
  // single quotes, a number beyond a double, an invalid byte or a NUL in a string (the length 12
  // keeps that NUL), and deep nesting.
  const std::vector<std::string> bad = {
      "",
      "[1, 2]",
      "\"text\"",
      "12",
      "null",
      "{",
      "{\"a\": 1,}",
      "{\"a\": 1} {}",
      "{'a': 1}",
      "{\"a\": 1e400}",
      "{\"a\": -1e400}",
      "{\"a\": \"\xff\"}",
      std::string("{\"a\": \"x\0y\"}", 12),
      "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
      std::string(100000, '['),
      std::string(100000, '{'),
  };
  for (const std::string& text : bad) {
    const auto [settings, err] = DecodeConfig(text);
    EXPECT_TRUE(err) << text.substr(0, 40);
    // A failure yields an empty map, never the members decoded before the error.
    EXPECT_TRUE(settings.empty()) << text.substr(0, 40);
  }
  // Nesting that an option value could plausibly use is fine.
  const auto [settings, err] = DecodeConfig(R"({"a": [[[["x"]]]]})");
  EXPECT_FALSE(err);
  EXPECT_EQ(settings.at("a"), "[[[[x]]]]");
}

TEST(ReadConfigFile, MissingUnreadableAndOversizedFiles) {
  TempDir dir;
  const std::string missing = dir.Path("missing.conf");

  // The second argument says whether the file must exist. A missing file that need not exist gives
  // neither settings nor an error.
  auto [skipped, err] = ReadConfigFile(missing, false);
  EXPECT_FALSE(err);
  EXPECT_FALSE(skipped.has_value());

  auto [none, openErr] = ReadConfigFile(missing, true);
  EXPECT_EQ(openErr.Text(), "open " + missing + ": No such file or directory");
  EXPECT_FALSE(none.has_value());

  // A directory opens but cannot be read: skipped even when it must open.
  auto [dirSettings, dirErr] = ReadConfigFile(dir.Path(""), true);
  EXPECT_FALSE(dirErr);
  EXPECT_FALSE(dirSettings.has_value());

  const std::string huge =
      dir.Write("huge.conf", "{\"a\": \"" + std::string(kMaxConfigFileSize, 'x') + "\"}");
  auto [hugeSettings, hugeErr] = ReadConfigFile(huge, false);
  EXPECT_EQ(hugeErr.Text(), "read " + huge + ": file larger than 16777216 bytes");

  const std::string broken = dir.Write("broken.conf", "[1]");
  auto [brokenSettings, brokenErr] = ReadConfigFile(broken, false);
  // Decode errors are prefixed with the file path and ": ".
  EXPECT_TRUE(brokenErr.Text().starts_with(broken + ": ")) << brokenErr.Text();

  const std::string good = dir.Write("good.conf", R"({"host-id": 12})");
  auto [goodSettings, goodErr] = ReadConfigFile(good, true);
  ASSERT_FALSE(goodErr);
  ASSERT_TRUE(goodSettings.has_value());
  EXPECT_EQ(goodSettings->at("host-id"), "12");
}

TEST(ConfigFiles, ValuesAreSetFromTheirTextForms) {
  TempDir dir;
  // Each member reaches its option through its text form. An unknown option, even one holding an
  // object, is ignored, and every applied option reports "cfgfile" as its source.
  const std::string file = dir.Write("c.conf", R"({"host-id": 12, "max-processes": "1000000",
      "disk-full-threshold-warn": 2.5, "dry-run": true, "aggr-uri": "x,y", "unknown-option": {"a": 1}})");
  TestAgent a({}, file);
  ASSERT_FALSE(a.cfg.Parse({}));
  EXPECT_EQ(a.hostID, 12u);
  EXPECT_EQ(a.maxProcesses, 1000000);
  EXPECT_EQ(a.diskFullWarn, 2.5);
  EXPECT_TRUE(a.dryRun);
  EXPECT_EQ(a.aggrURI.Items(), (std::vector<std::string>{"x", "y"}));
  for (const char* name : {"host-id", "max-processes", "disk-full-threshold-warn", "dry-run", "aggr-uri"}) {
    EXPECT_EQ(a.cfg.Source(name), "cfgfile") << name;
  }
}

TEST(ConfigFiles, RejectedValueEndsParseWithTheValueMessageAlone) {
  struct Case {
    std::string json;
    std::string err;
  };
  // 1000000 as a JSON number becomes "1e+06", which the integer option refuses. Parse then ends
  // with the value's own message alone, with no file or option name.
  const std::vector<Case> cases = {
      {R"({"max-processes": 1000000})", "parse error"},  // the text is "1e+06"
      {R"({"host-id": "abc"})", "parse error"},
      {R"({"log-level": 1e10})", "parse error"},
      {R"({"log-level": "0x100000000"})", "value out of range"},
      {R"({"count-file-descriptors": "maybe"})", "value not allowed"},
      {R"({"aggr-uri": ","})", "empty list"},
      {R"({"dry-run": null})", "parse error"},
      {R"({"aggr-uri": ["a", "b"]})", ""},  // "[a b]" is a valid one-element list
  };
  for (const Case& c : cases) {
    TempDir dir;
    TestAgent a({}, dir.Write("c.conf", c.json));
    EXPECT_EQ(a.cfg.Parse({}).Text(), c.err) << c.json;
  }
}

TEST(ConfigFiles, MemberForAnOptionSetEarlierIsSkippedEvenWhenInvalid) {
  TempDir dir;
  // host-id comes from the arguments and log-level from the environment, so their invalid file
  // values are never checked. api-token is set nowhere else and takes the file's value.
  const std::string file = dir.Write("c.conf", R"({"host-id": "abc", "log-level": "x", "api-token": "file"})");
  TestAgent a({"HB_LOG_LEVEL=6"}, file);
  ASSERT_FALSE(a.cfg.Parse({"-host-id=3"}));
  EXPECT_EQ(a.hostID, 3u);
  EXPECT_EQ(a.logLevel, 6);
  EXPECT_EQ(a.apiToken, "file");
}

TEST(ConfigFiles, MissingFilesAreSkippedUnlessASourceNamedThem) {
  TempDir dir;
  const std::string missing = dir.Path("missing.conf");
  const std::string present = dir.Write("present.conf", R"({"host-id": 4})");

  // A missing file in the default list is skipped; once -config-file names the same list, the
  // missing file ends Parse.
  TestAgent defaults({}, missing + "," + present);
  ASSERT_FALSE(defaults.cfg.Parse({}));
  EXPECT_EQ(defaults.hostID, 4u);

  TestAgent named;
  EXPECT_EQ(named.cfg.Parse({"-config-file", missing + "," + present}).Text(),
            "open " + missing + ": No such file or directory");

  TestAgent fromEnv({"HB_CONFIG_FILE=" + present});
  ASSERT_FALSE(fromEnv.cfg.Parse({}));
  EXPECT_EQ(fromEnv.hostID, 4u);
  EXPECT_EQ(fromEnv.cfg.Source("config-file"), "environ");

  TestAgent notJSON({}, dir.Write("bad.conf", "not json"));
  // A present file that is not JSON ends Parse with an error.
  EXPECT_TRUE(notJSON.cfg.Parse({}));
}

}  // namespace
}  // namespace hb::config
