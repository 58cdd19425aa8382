/*
 * Checks the option value types and the option registry: StringSlice splitting, StringChoose
 * choices, Bundle selections and the settings they imply, and Config's Add, AddMultiple and typed
 * declarers. Each registry test builds its own Config and calls Init before declaring anything. It
 * then checks three things: the default text recorded at declaration, what Set writes back into
 * the bound program variable, and the error text returned on rejection. A successful Set yields a
 * result that tests as false, so successes are checked with EXPECT_FALSE and failures through
 * Text().
 */
#include "config/value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace hb::config {
namespace {

using namespace std::chrono_literals;

TEST(StringSlice, SplitsAtCommasKeepingNonEmptyUntrimmedPieces) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string err;
  };
  // Each row is input, expected items and expected error text. Empty pieces are dropped and spaces
  // kept, so ",a," yields only "a" and "a, b" keeps " b". Input that leaves no pieces at all, ","
  // or "", is rejected with "empty list".
  const std::vector<Case> cases = {
      {"a,b", {"a", "b"}, ""},
      {"a,,b", {"a", "b"}, ""},
      {"a, b", {"a", " b"}, ""},
      {",a,", {"a"}, ""},
      {",", {}, "empty list"},
      {"", {}, "empty list"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty list makes it visible whether Set discarded the previous items or
    // appended to them.
    StringSlice s{"old"};
    EXPECT_EQ(s.Set(c.text).Text(), c.err) << c.text;
    // The list is replaced even when the setting fails.
    EXPECT_EQ(s.Items(), c.want) << c.text;
  }
  // String joins items with bare commas, so it round-trips through Set for items without commas;
  // an empty slice prints as "".
  StringSlice s{"/run/x.gob", "127.0.0.1:8034"};
  EXPECT_EQ(s.String(), "/run/x.gob,127.0.0.1:8034");
  EXPECT_EQ(StringSlice{}.String(), "");
}

TEST(StringChoose, ChoiceIntAndRejection) {
  // Maps each allowed text to an integer; the second argument is the initial choice and must be
  // one of the keys.
  StringChoose c({{"auto", 0}, {"true", 1}, {"false", 2}}, "auto");
  EXPECT_EQ(c.String(), "auto");
  EXPECT_EQ(c.Int(), 0);
  EXPECT_TRUE(c.Is("auto"));

  EXPECT_FALSE(c.Set("false"));
  EXPECT_EQ(c.Int(), 2);
  EXPECT_TRUE(c.Is("false"));
  EXPECT_FALSE(c.Is("auto"));

  // Matching is case-sensitive: "FALSE" is not a key, so it is rejected.
  EXPECT_EQ(c.Set("FALSE").Text(), "value not allowed");
  EXPECT_EQ(c.String(), "false") << "a rejected text keeps the choice";
}

TEST(StringChoose, DefaultOutsideTheMapIsAProgrammingError) {
  try {
    // The constructor checks the default against the map and throws logic_error naming the default
    // in brackets, so FAIL is reached only if that check is skipped.
    StringChoose c({{"a", 1}}, "b");
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invalid StringChoose map default option [b]");
  }
}

TEST(Bundle, SelectionAndImpliedSettings) {
  // Each bundle name maps to setting strings. An entry without "=" implies "true", and only the
  // first "=" separates name from value, so "tag=a=b" gives tag -> "a=b". The empty bundle "none"
  // is valid.
  Bundle b({{"fast", {"interval=1s", "verbose", "tag=a=b"}}, {"none", {}}});
  EXPECT_EQ(b.String(), "");
  EXPECT_FALSE(b.Selected());
  EXPECT_TRUE(b.Implied().empty());

  // An unknown bundle name is rejected and leaves nothing selected or implied.
  EXPECT_EQ(b.Set("slow").Text(), "invalid bundle value slow");
  EXPECT_FALSE(b.Selected());

  EXPECT_FALSE(b.Set("fast"));
  EXPECT_EQ(b.String(), "fast");
  const std::map<std::string, std::string> want = {{"interval", "1s"}, {"verbose", "true"}, {"tag", "a=b"}};
  EXPECT_EQ(b.Implied(), want);
}

// Enums with int and 64-bit bases are accepted by Add below; the 8-bit one and the empty struct
// are used to show rejection.
enum class Level : int { Info = 4 };
enum class Wide : std::uint64_t { Big = 1 };
enum class Small : std::uint8_t { A };
struct Opaque {};

TEST(Add, BindsEachSupportedTypeWithItsTextForm) {
  Config cfg;
  cfg.Init();
  bool b = true;
  int i = -3;
  std::int64_t i64 = 1LL << 40;
  unsigned u = 7;
  // The largest uint64, to show the default text is printed as unsigned, not wrapped to -1.
  std::uint64_t u64 = 18446744073709551615ull;
  long long ll = -1;
  unsigned long long ull = 2;
  double f = 0.5;
  std::string s = "text";
  Version ver = "1.2";
  std::chrono::nanoseconds d = 2min;
  Level lvl = Level::Info;
  Wide wide = Wide::Big;
  StringSlice list{"a", "b"};
  cfg.Add(b, "b", "");
  cfg.Add(i, "i", "");
  cfg.Add(i64, "i64", "");
  cfg.Add(u, "u", "");
  cfg.Add(u64, "u64", "");
  cfg.Add(ll, "ll", "");
  cfg.Add(ull, "ull", "");
  cfg.Add(f, "f", "");
  cfg.Add(s, "s", "");
  cfg.Add(ver, "ver", "");
  cfg.Add(&d, "d", "");  // through a pointer, as a declaration table holds it
  cfg.Add(lvl, "lvl", "");
  cfg.Add(wide, "wide", "");
  cfg.Add(list, "list", "");

  // Durations print in minutes-and-seconds form, 2min as "2m0s". Enums print as their underlying
  // integer, Level::Info as "4", and the slice as its comma-joined text.
  const std::map<std::string, std::string> defaults = {
      {"b", "true"}, {"i", "-3"},  {"i64", "1099511627776"}, {"u", "7"}, {"u64", "18446744073709551615"},
      {"ll", "-1"},  {"ull", "2"}, {"f", "0.5"},             {"s", "text"}, {"ver", "1.2"},
      {"d", "2m0s"}, {"lvl", "4"}, {"wide", "1"},            {"list", "a,b"}};
  for (const auto& [name, want] : defaults) {
    ASSERT_NE(cfg.Lookup(name), nullptr) << name;
    EXPECT_EQ(cfg.Lookup(name)->DefValue, want) << name;
  }
  EXPECT_TRUE(cfg.Lookup("b")->Value->IsBool());
  EXPECT_FALSE(cfg.Lookup("i")->Value->IsBool());

  // Writes go to the program's variables.
  EXPECT_FALSE(cfg.Set("lvl", "6"));
  // Any integer is accepted for an enum, even one that names no enumerator, such as 6 here.
  EXPECT_EQ(lvl, static_cast<Level>(6));
  // Fractional durations parse: "1.5s" becomes 1500 ms.
  EXPECT_FALSE(cfg.Set("d", "1.5s"));
  EXPECT_EQ(d, 1500ms);
  EXPECT_FALSE(cfg.Set("list", "x"));
  EXPECT_EQ(list.Items(), std::vector<std::string>{"x"});
  EXPECT_FALSE(cfg.Set("ver", "2.0"));
  EXPECT_EQ(ver.text, "2.0");
  // 32-bit destinations check their own range.
  EXPECT_EQ(cfg.Set("i", "2147483648").Text(), "value out of range");
  // A minus sign is not accepted for an unsigned destination, so "-1" fails as a parse error
  // rather than as out of range.
  EXPECT_EQ(cfg.Set("u", "-1").Text(), "parse error");
  // A failed Set leaves the variable at its old value.
  EXPECT_EQ(i, -3);
  // Bool parsing does not accept "yes", and b keeps true.
  EXPECT_EQ(cfg.Set("b", "yes").Text(), "parse error");
  EXPECT_TRUE(b);
}

TEST(Add, UnsupportedTypesAreProgrammingErrors) {
  Config cfg;
  cfg.Init();
  Opaque o;
  float fl = 1;
  short sh = 1;
  Small small = Small::A;
  std::chrono::seconds secs{1};
  const bool cb = false;
  // Runs a declaration expected to throw, checks the message names the option, and checks the
  // failed Add left nothing registered under that name.
  auto expectThrow = [&](auto&& declare, const std::string& name) {
    try {
      declare();
      ADD_FAILURE() << name << ": no exception";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), "variable type not supported for option " + name);
    }
    EXPECT_EQ(cfg.Lookup(name), nullptr);
  };
  // Rejected kinds: an empty struct, float, short, an enum with an 8-bit base, a duration other
  // than nanoseconds, a const variable and a null pointer.
  expectThrow([&] { cfg.Add(o, "opaque", ""); }, "opaque");
  expectThrow([&] { cfg.Add(fl, "float", ""); }, "float");
  expectThrow([&] { cfg.Add(sh, "short", ""); }, "short");
  expectThrow([&] { cfg.Add(small, "small-enum", ""); }, "small-enum");
  expectThrow([&] { cfg.Add(secs, "seconds", ""); }, "seconds");
  expectThrow([&] { cfg.Add(cb, "const", ""); }, "const");
  expectThrow([&] { cfg.Add(static_cast<int*>(nullptr), "null", ""); }, "null");
}

TEST(Add, RedefiningAnOptionIsAProgrammingError) {
  Config cfg;
  cfg.Init();
  int a = 0;
  cfg.Add(a, "x", "");
  // A second Add of "x" is refused, as is "help", which is already defined after Init; names with
  // a leading dash or containing "=" are refused too.
  EXPECT_THROW(cfg.Add(a, "x", ""), std::logic_error);
  EXPECT_THROW(cfg.Add(a, "help", ""), std::logic_error);
  EXPECT_THROW(cfg.Add(a, "-y", ""), std::logic_error);
  EXPECT_THROW(cfg.Add(a, "y=1", ""), std::logic_error);
}

TEST(AddMultiple, DeclaresHidesAndMarksSensitive) {
  Config cfg;
  cfg.Init();
  std::string token;
  std::uint64_t hostID = 0;
  bool dryRun = false;
  // Each entry is name -> {usage, pointer, hidden, sensitive}. Going by the checks below,
  // dry-run's third field shows as scope "hidden", and api-token's fourth field makes it
  // Sensitive.
  cfg.AddMultiple({
      {"api-token", {"The token", &token, false, true}},
      {"host-id", {"The host", &hostID, false, false}},
      {"dry-run", {"Mute writes", &dryRun, true, false}},
  });
  const CurrentOptions cur = cfg.CurrentConfig();
  EXPECT_TRUE(cur.at("api-token").Sensitive);
  EXPECT_FALSE(cur.at("host-id").Sensitive);
  EXPECT_EQ(cfg.Lookup("host-id")->Usage, "The host");
  // The exact substrings pin the field order (name, description, default, scope) and the absence
  // of spaces in each option's object.
  const std::string json = cfg.MarshalJSON();
  EXPECT_NE(json.find(R"({"name":"dry-run","description":"Mute writes","default":"false","scope":"hidden"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"name":"host-id","description":"The host","default":"0","scope":"public"})"),
            std::string::npos)
      << json;

  Opaque o;
  // An unsupported type in the table throws, as it does for Add.
  EXPECT_THROW(cfg.AddMultiple({{"bad", {"", &o}}}), std::logic_error);
}

TEST(OptionSet, DeclarersWithDefaults) {
  Config cfg;
  cfg.Init();
  // Each typed declarer allocates the variable, stores the default in it and returns a pointer to
  // it; IntVar binds the caller's variable instead.
  bool* b = cfg.Bool("b", true, "");
  int* i = cfg.Int("i", 5, "");
  std::int64_t* i64 = cfg.Int64("i64", -5, "");
  unsigned* u = cfg.Uint("u", 6, "");
  std::uint64_t* u64 = cfg.Uint64("u64", 7, "");
  double* f = cfg.Float64("f", 1e6, "");
  std::string* s = cfg.String("s", "x", "");
  std::chrono::nanoseconds* d = cfg.Duration("d", 90s, "");
  int var = 0;
  cfg.IntVar(var, "var", 11, "");
  EXPECT_TRUE(*b);
  EXPECT_EQ(*i, 5);
  EXPECT_EQ(*i64, -5);
  EXPECT_EQ(*u, 6u);
  EXPECT_EQ(*u64, 7u);
  EXPECT_EQ(*f, 1e6);
  EXPECT_EQ(*s, "x");
  EXPECT_EQ(*d, 90s);
  EXPECT_EQ(var, 11);
  // Doubles use a shortest form with exponent, so 1e6 gives "1e+06"; 90s gives "1m30s".
  EXPECT_EQ(cfg.Lookup("f")->DefValue, "1e+06");
  EXPECT_EQ(cfg.Lookup("d")->DefValue, "1m30s");

  // An unknown name fails with a flag-style message naming it with a dash.
  EXPECT_EQ(cfg.Set("nope", "1").Text(), "no such flag -nope");
  EXPECT_FALSE(cfg.IsSet("i"));
  // A 0x prefix is accepted for integers, so "0x10" sets 16 and marks i as set.
  EXPECT_FALSE(cfg.Set("i", "0x10"));
  EXPECT_EQ(*i, 16);
  EXPECT_TRUE(cfg.IsSet("i"));
  EXPECT_EQ(cfg.Source("i"), "") << "Set alone records no source";

  std::vector<std::string> visited;
  // Visit calls back only for options that were set, here just "i"; VisitAll reaches every option,
  // in name order.
  cfg.Visit([&](const Flag& fl) { visited.push_back(fl.Name); });
  EXPECT_EQ(visited, std::vector<std::string>{"i"});
  std::vector<std::string> all;
  cfg.VisitAll([&](const Flag& fl) { all.push_back(fl.Name); });
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.size(), 9u + 7u);  // the registry's own seven options too
}

}  // namespace
}  // namespace hb::config
