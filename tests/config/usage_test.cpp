/*
 * Checks what a registry prints about its options: text usage with a defaults column and a
 * current-value table, and JSON in compact or indented form, with or without scopes. The fixture
 * calls Init, adds options, then hides one and marks one sensitive. It changes x and token after
 * adding them, so the default recorded by Add differs from the current value. Other tests cover
 * the column width limit, MarshalJSON without Init, and whether printing usage disturbs recorded
 * sources.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "config/config.hpp"

namespace hb::config {
namespace {

class UsageTest : public ::testing::Test {
 protected:
  // Defaults are captured at Add time: x shows default "5" but current "7". token's current value
  // is masked while its default "def" is printed.
  void SetUp() override {
    cfg.Name = "prog";
    cfg.Synopsis = "does things";
    cfg.Version = "1.2.3";
    cfg.BuildVersion = "b1";
    cfg.ConfigFile = "/etc/p.conf";
    cfg.Out = &out;
    cfg.Init();
    cfg.Add(longOne, "a-rather-long-option-name", "Long one");
    cfg.Add(hiddenOne, "hidden-one", "Secret switch");
    cfg.Add(quoted, "quoted", "Quoted <default> & more");
    cfg.Add(token, "token", "The token");
    cfg.Add(x, "x", "Some text");
    cfg.Hide({"hidden-one"});
    cfg.Sensitive({"token"});
    x = 7;
    token = "abc";
  }

  Config cfg;
  std::ostringstream out;
  std::string longOne = "some default";
  bool hiddenOne = false;
  std::string quoted = "a\"b\n\u00e9";
  std::string token = "def";
  int x = 5;
};

// Options, built-ins included, are sorted by name. Each "-name=\"default\"" is padded to 30
// columns before the description; a longer entry moves the description to the next line, indented
// 31 spaces. Quotes and newlines are escaped, but é passes through, and hidden options are left
// out.
TEST_F(UsageTest, TextWithDefaultsAndCurrentValues) {
  cfg.Usage(false);
  EXPECT_EQ(out.str(),
            "prog is does things\n\n"
            "  -a-rather-long-option-name=\"some default\"\n"
            "                               Long one\n"
            "  -config-file=\"/etc/p.conf\"   Read configuration from this array of files\n"
            "  -help=\"false\"                Show this usage message\n"
            "  -help-json=\"false\"           Show this usage message as JSON\n"
            "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
            "  -quoted=\"a\\\"b\\né\"            Quoted <default> & more\n"
            "  -token=\"def\"                 The token\n"
            "  -version=\"false\"             Show version and exit\n"
            "  -x=\"5\"                       Some text\n"
            "\n"
            "  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -a-rather-long-option-name   \"some default\"\n"
            "  -config-file                 \"/etc/p.conf\"\n"
            "  -help                        \"false\"\n"
            "  -help-json                   \"false\"\n"
            "  -parameter-store-prefix      \"\"\n"
            "  -quoted                      \"a\\\"b\\né\"\n"
            "  -token                       \"<sensitive>\"\n"
            "  -version                     \"false\"\n"
            "  -x                           \"7\"\n");
}

// Usage(true) adds the hidden built-ins build-version and h, plus hidden-one, to both tables.
TEST_F(UsageTest, HiddenOptionsOnRequest) {
  cfg.Usage(true);
  const std::string text = out.str();
  for (const char* line : {"  -build-version=\"false\"       Show build version and exit\n",
                           "  -h=\"false\"                   Show this usage message\n",
                           "  -hidden-one=\"false\"          Secret switch\n", "  -h                           \"false\"\n",
                           "  -hidden-one                  \"false\"\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// With empty Name and Synopsis the header is just " is ". Three bytes of "  -", the name and three
// of "=\"\"" make 30 bytes for a 24-byte name, which fits. A 25-byte name makes 31 and wraps. The
// built-ins are hidden so only these two lines print.
TEST(Usage, ThirtyBytesIsTheLimitOfTheFirstColumn) {
  Config cfg;
  std::ostringstream out;
  cfg.Out = &out;
  cfg.Init();
  std::string a, b;
  cfg.Add(a, "n23456789012345678901234", "fits");   // "  -n...=\"\"" is 30 bytes
  cfg.Add(b, "n234567890123456789012345", "wraps");  // 31 bytes
  cfg.Hide({"config-file", "parameter-store-prefix", "help", "help-json", "version"});
  cfg.Usage(false);
  EXPECT_EQ(out.str(),
            " is \n\n"
            "  -n23456789012345678901234=\"\" fits\n"
            "  -n234567890123456789012345=\"\"\n"
            "                               wraps\n"
            "\n  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -n23456789012345678901234    \"\"\n"
            "  -n234567890123456789012345   \"\"\n");
}

// The compact form is one line plus a newline. Hidden options and scopes are absent, the empty
// synopsis key is omitted, and only defaults appear, so x shows "5".
TEST_F(UsageTest, JSONWithoutScopesLeavesHiddenOptionsOut) {
  cfg.Synopsis = "";
  cfg.UsageJSON(false, false);
  EXPECT_EQ(out.str(),
            R"({"name":"prog","version":"1.2.3","buildVersion":"b1","options":[)"
            R"({"name":"a-rather-long-option-name","description":"Long one","default":"some default"},)"
            R"({"name":"config-file","description":"Read configuration from this array of files","default":"/etc/p.conf"},)"
            R"({"name":"help","description":"Show this usage message","default":"false"},)"
            R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
            R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
            R"({"name":"quoted","description":"Quoted <default> & more","default":"a\"b\né"},)"
            R"({"name":"token","description":"The token","default":"def"},)"
            R"({"name":"version","description":"Show version and exit","default":"false"},)"
            R"({"name":"x","description":"Some text","default":"5"}]})"
            "\n");
}

// Indentation is two spaces per level and each option carries a scope. Reparsing with ordered_json
// keeps the key order, so its compact dump can be compared with MarshalJSON directly. The twelve
// options are the seven built-ins plus the fixture's five.
TEST_F(UsageTest, JSONWithScopesIndented) {
  cfg.UsageJSON(true, true);
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("{\n  \"name\": \"prog\",\n  \"version\": \"1.2.3\",\n  \"synopsis\": \"does things\",\n"
                               "  \"buildVersion\": \"b1\",\n  \"options\": [\n    {\n"
                               "      \"name\": \"a-rather-long-option-name\",\n"))
      << text;
  EXPECT_TRUE(text.ends_with("      \"scope\": \"public\"\n    }\n  ]\n}\n")) << text;

  // The same document as MarshalJSON, which includes hidden options.
  const auto parsed = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(parsed.dump(), cfg.MarshalJSON());
  int hidden = 0;
  for (const auto& o : parsed["options"]) {
    ASSERT_TRUE(o.contains("scope"));
    if (o["scope"] == "hidden") ++hidden;
  }
  EXPECT_EQ(hidden, 3);  // build-version, h, hidden-one
  EXPECT_EQ(parsed["options"].size(), 12u);
}

// Without Init, MarshalJSON still lists the seven built-ins, so it initialises the registry
// itself. build-version comes first in name order.
TEST(MarshalJSON, InitialisesAnEmptyRegistry) {
  Config cfg;
  const auto doc = nlohmann::json::parse(cfg.MarshalJSON());
  EXPECT_FALSE(doc.contains("synopsis"));
  EXPECT_EQ(doc["options"].size(), 7u);
  EXPECT_EQ(doc["options"][0]["name"], "build-version");
  EXPECT_EQ(doc["options"][0]["scope"], "hidden");
}

// Printing usage in both forms afterwards must not reset the source Parse recorded.
TEST(Usage, DoesNotForgetSources) {
  Config cfg;
  std::ostringstream out;
  cfg.Out = &out;
  cfg.Environ = std::vector<std::string>{};
  std::string v;
  cfg.Init();
  cfg.Add(v, "v", "");
  ASSERT_FALSE(cfg.Parse({"-v=1"}));
  cfg.Usage(true);
  cfg.UsageJSON(true, false);
  EXPECT_EQ(cfg.CurrentConfig().at("v").Source, "args");
}

}  // namespace
}  // namespace hb::config
