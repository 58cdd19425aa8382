/*
 * Checks the JSON layer against exact expected text: what json::Marshal writes for plain values,
 * floats and records, the errors it returns for values with no JSON form, how from_json and
 * json::Decode merge only the keys that are present and reject wrong types, and how json::ParseOne
 * handles trailing text and empty input. Successful encodings go through the marshal helper, so
 * each table row reports its name beside the expected and actual strings. Decode failures are
 * checked through the message of the thrown json::DecodeError.
 */
#include "api/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/records.hpp"

namespace hb::api {
namespace {

using Json = nlohmann::json;

// Wraps json::Marshal for cases that must succeed: an error becomes a non-fatal gtest failure
// showing its text, and the text is still returned so the caller's comparison also reports what
// came out.
std::string marshal(const Json& v) {
  auto [text, err] = json::Marshal(v);
  EXPECT_FALSE(err) << err.Text();
  return text;
}

TEST(Marshal, WritesTheServiceEncodersText) {
  struct Case {
    const char* name;
    Json value;
    const char* text;
  } cases[] = {
      {"keys in byte order", Json{{"b", 1}, {"a", 2}, {"B", 3}, {"_", 4}}, R"({"B":3,"_":4,"a":2,"b":1})"},
      {"nested", Json{{"z", Json::array({Json::object(), nullptr, true})}}, R"({"z":[{},null,true]})"},
      {"html characters", "<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"quote, backslash, controls", std::string("\"\\\n\r\t\b\f\x01\x1f\x7f", 10),
       "\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"valid UTF-8 kept", "é€😀", "\"é€😀\""},
      {"line separators escaped", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"invalid key", Json{{"k\xff", 1}}, R"({"k\ufffd":1})"},
      {"integral float", 100.0, "100"},
      {"negative zero", -0.0, "-0"},
      {"fraction", 0.1, "0.1"},
      {"large integral float", 1e20, "100000000000000000000"},
      {"exponent from 1e21", 1e21, "1e+21"},
      {"small fixed", 0.000001, "0.000001"},
      {"small exponent", 1e-7, "1e-7"},
      {"small exponent two digits", 1.5e-10, "1.5e-10"},
      {"shortest round trip", 123456789.125, "123456789.125"},
      {"unsigned 64", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"signed", -42, "-42"},
      {"raw JSON compacted and escaped", json::RawJSON(" { \"z\" : [1.0, \"<\\\"&\"] ,\n \"a\":null } "),
       R"({"z":[1.0,"\u003c\"\u0026"],"a":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(marshal(c.value), c.text) << c.name;
}

// Floats take the shortest digits that read back as the same double, laid
// out as the service's encoder lays them out: no exponent from 1e-6 up to
// 1e21, and a one-digit negative exponent where it fits.
TEST(Marshal, FloatsAsTheServiceEncoderWritesThem) {
  // 2^60 and 2^63 are exact doubles, yet they are printed as their shortest round-trip digits
  // padded with zeros. 5e-324 and max() test both ends of the double range: the smallest value
  // still prints in exponent form, and the largest needs seventeen significant digits.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, then zeros
      {9223372036854775808.0, "9223372036854776000"},  // 2^63
      {123456789012345678.0, "123456789012345680"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.23e-7, "1.23e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(marshal(c.v), c.text) << "value " << c.v;
  // Integers stay exact: only floats take the shortest digits.
  EXPECT_EQ(marshal(std::int64_t{1} << 60), "1152921504606846976");
  // 1 << 63 is above the int64 range, so this confirms that the unsigned path also prints every
  // digit instead of rounding.
  EXPECT_EQ(marshal(std::uint64_t{1} << 63), "9223372036854775808");
}

// Failure must leave the text empty rather than partial. NaN and the infinities are refused even
// when nested inside an object or array. Raw JSON that does not parse is reported with the
// MarshalJSON wording.
TEST(Marshal, RefusesValuesWithoutJsonForm) {
  struct Case {
    Json value;
    const char* error;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {Json{{"a", std::numeric_limits<double>::infinity()}}, "json: unsupported value: +Inf"},
      {Json::array({-std::numeric_limits<double>::infinity()}), "json: unsupported value: -Inf"},
      {json::RawJSON("{\"a\":"), "json: error calling MarshalJSON for raw JSON value: invalid JSON text"},
  };
  for (const auto& c : cases) {
    auto [text, err] = json::Marshal(c.value);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(text, "");
  }
}

// Each record is encoded bare and then with its optional fields set, and the whole text is
// compared. The comparison shows sorted keys, Digest and Query ids as quoted decimal strings, byte
// fields (sample text, deadlock details) as base64, and empty optional keys left out.
TEST(Records, EncodeByTheirKeys) {
  Event ev;
  ev.Start = 1700000000;
  ev.UUID = "u-1";
  ev.Host = 12;
  ev.Type = "Agent Startup";
  ev.Group = "system";
  ev.Duration = 3;
  ev.Score = 0.25;
  ev.Message = "<started>";
  Event full = ev;
  full.Category = "stall:disk";
  full.Action = "act";
  full.Alert = 2;
  full.Internal = true;
  full.Resolved = true;
  // The largest uint64 checks that the quoted digest form carries all twenty digits.
  full.Digest = 18446744073709551615u;

  ConfigData cfg;
  // A nullopt value is written as null, while an empty source and a false sensitive flag are
  // dropped from the element.
  cfg.Elems["api-uri"] = ConfigElem{std::nullopt, "", false};
  cfg.Elems["tags"] = ConfigElem{std::string("a=b"), "file", true};

  QuerySample sample;
  sample.Query = 77;
  sample.Text = "select 1";
  sample.Latency = 1.5;
  QuerySample explained = sample;
  explained.Plan = Json{{"node", "scan"}};
  explained.ExplainError = ExplainError{3, "x", "m"};
  explained.FailedRules = {RuleResult{"r1", ""}};
  // Set only to show that Internal does not appear in the expected output below.
  explained.Internal["k"] = "never sent";

  Host host;
  Host named;
  // An explicitly set empty DisplayName is still written as displayName:"", whereas the default
  // Host omits the key entirely.
  named.DisplayName = "";
  named.Options["a"] = "1";

  Assert withObjects;
  // Objects holds raw JSON text: the output keeps its key order b then a and only removes spaces,
  // unlike ordinary objects, which are sorted.
  withObjects.Objects = R"([ {"b":2, "a":1} ])";

  Deadlock deadlock;
  // The two bytes 0x01 0x02 appear in the expected text as the base64 string AQI=, and the
  // one-byte sample text q as cQ==.
  deadlock.Details = "\x01\x02";
  Deadlock withQueries = deadlock;
  withQueries.Queries = {5};
  withQueries.Samples = {DeadlockSample{5, "q"}};

  AgentFeature feature;
  feature.Name = "f";

  struct Case {
    const char* name;
    Json value;
    const char* text;
  } cases[] = {
      {"event, empty optional keys left out", ev,
       R"({"digest":"0","duration":3,"group":"system","host":12,"level":"","message":"\u003cstarted\u003e",)"
       R"("meta":"","metric":"","score":0.25,"start":1700000000,"type":"Agent Startup","uuid":"u-1"})"},
      {"event, every key", full,
       R"({"action":"act","alert":2,"category":"stall:disk","digest":"18446744073709551615","duration":3,)"
       R"("group":"system","host":12,"internal":true,"level":"","message":"\u003cstarted\u003e","meta":"",)"
       R"("metric":"","resolved":true,"score":0.25,"start":1700000000,"type":"Agent Startup","uuid":"u-1"})"},
      {"config data, absent value is null", cfg,
       R"({"Elems":{"api-uri":{"value":null},"tags":{"sensitive":true,"source":"file","value":"a=b"}}})"},
      {"sample, quoted query, base64 text", sample,
       R"({"FailedRules":[],"applicationName":"","db":"","host":0,"latency":1.5,"origin":"","query":"77",)"
       R"("text":"c2VsZWN0IDE=","truncated":false,"ts":0,"user":""})"},
      {"sample with plan and explain error", explained,
       R"({"FailedRules":[{"id":"r1"}],"applicationName":"","db":"","explainError":{"code":3,"codeStr":"x",)"
       R"("message":"m"},"host":0,"latency":1.5,"origin":"","plan":{"node":"scan"},"query":"77",)"
       R"("text":"c2VsZWN0IDE=","truncated":false,"ts":0,"user":""})"},
      {"host", host,
       R"({"arch":"","bindings":[],"cluster":0,"created":0,"deleted":0,"description":"","discovered":0,)"
       R"("hidden":false,"id":0,"isNameUnique":false,"lastSeen":0,"name":"","os":"","parent":0,"status":0,)"
       R"("tags":[],"type":"","updated":0,"uuid":""})"},
      {"host with empty display name and options", named,
       R"({"arch":"","bindings":[],"cluster":0,"created":0,"deleted":0,"description":"","discovered":0,)"
       R"("displayName":"","hidden":false,"id":0,"isNameUnique":false,"lastSeen":0,"name":"",)"
       R"("options":{"a":"1"},"os":"","parent":0,"status":0,"tags":[],"type":"","updated":0,"uuid":""})"},
      {"assert, raw objects", withObjects,
       R"({"assertType":0,"checkTs":0,"condition":"","host":0,"id":0,"lastSeen":0,"message":"",)"
       R"("objects":[{"b":2,"a":1}],"passed":false,"severity":"","suppressed":0,"userSuppressed":0})"},
      {"deadlock, empty lists left out", deadlock,
       R"({"details":"AQI=","host":0,"hostType":"","id":0,"ts":0})"},
      {"deadlock with queries", withQueries,
       R"({"details":"AQI=","host":0,"hostType":"","id":0,"queries":[5],"samples":[{"query":5,"text":"cQ=="}],"ts":0})"},
      {"feature, attributes left out", feature,
       R"({"description":"","extra":"","name":"f","severity":"","state":"","ts":0})"},
      {"query, quoted id", Query{9, 1, "t", "d", {{"k", {"v"}}}},
       R"({"created":1,"digest":"d","id":"9","tags":{"k":["v"]},"type":"t"})"},
      {"metrics", std::vector<HostMetrics>{HostMetrics{3, {MetricSeries{"cpu", 10, {MetricPoint{10, 2}, MetricPoint{11, 0.5}}}}}},
       R"([{"host":3,"metrics":[{"name":"cpu","points":[{"X":10,"Y":2},{"X":11,"Y":0.5}],"startts":10}]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(marshal(c.value), c.text) << c.name;
}

// from_json merges into an existing record. Fields whose keys are absent keep their values,
// unknown keys and a null level are ignored, and key names match regardless of case, so DIGEST
// fills Digest.
TEST(Records, DecodeOnlyThePresentKeys) {
  Event ev;
  ev.Type = "kept";
  ev.Message = "old";
  from_json(Json::parse(R"({"message":"new","DIGEST":"42","unknown":[1,2],"level":null})"), ev);
  EXPECT_EQ(ev.Type, "kept");
  EXPECT_EQ(ev.Message, "new");
  EXPECT_EQ(ev.Digest, 42u) << "keys match regardless of case";

  QuerySample s;
  s.FailedRules = {RuleResult{"a", ""}};
  // text arrives as base64 and query as a quoted number. A null FailedRules empties the list set
  // above, and plan is kept as whatever JSON it holds.
  from_json(Json::parse(R"({"text":"c2VsZWN0IDE=","query":"9","FailedRules":null,"plan":[1]})"), s);
  EXPECT_EQ(s.Text, "select 1");
  EXPECT_EQ(s.Query, 9u);
  EXPECT_TRUE(s.FailedRules.empty()) << "null clears a list";
  EXPECT_EQ(s.Plan, Json::array({1}));

  Assert a;
  // An object under objects is stored as compact text. Json::parse holds keys in sorted order, so
  // the stored text lists a before z.
  from_json(Json::parse(R"({"objects": {"z": 1, "a": [true]}})"), a);
  EXPECT_EQ(a.Objects, R"({"a":[true],"z":1})");

  std::map<std::string, std::string> m{{"kept", "1"}, {"over", "1"}};
  // Decoding into a map overwrites keys that match and adds new ones, but keeps entries the input
  // does not name.
  json::Decode(Json::parse(R"({"over":"2","new":"3"})"), m);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"kept", "1"}, {"over", "2"}, {"new", "3"}}));

  ConfigData cfg;
  // A null value leaves Value without a value rather than setting an empty string, while the
  // element's source is still read.
  from_json(Json::parse(R"({"Elems":{"a":{"value":null,"source":"env"},"b":{"value":"x"}}})"), cfg);
  EXPECT_FALSE(cfg.Elems["a"].Value.has_value());
  EXPECT_EQ(cfg.Elems["a"].Source, "env");
  EXPECT_EQ(cfg.Elems["b"].Value, std::optional<std::string>("x"));
}

// uint32 fields refuse negatives, values above 4294967295 and fractions. String and bool fields
// refuse other kinds. The quoted digest refuses both a bare number and a string that is not all
// digits, and a top level that is not an object is refused too.
TEST(Records, DecodeRefusesWrongTypesAndRanges) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"start":-1})", "json: cannot unmarshal number -1 into field \"start\" of type uint32"},
      {R"({"start":4294967296})", "json: cannot unmarshal number 4294967296 into field \"start\" of type uint32"},
      {R"({"start":1.5})", "json: cannot unmarshal number 1.5 into field \"start\" of type uint32"},
      {R"({"type":5})", "json: cannot unmarshal number 5 into field \"type\" of type string"},
      {R"({"internal":"yes"})", "json: cannot unmarshal string into field \"internal\" of type bool"},
      {R"({"digest":42})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into field \"digest\""},
      {R"({"digest":"4x"})", "json: invalid use of ,string struct tag, trying to unmarshal \"4x\" into field \"digest\""},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Event ev;
    try {
      json::Decode(Json::parse(c.input), ev);
      // Reached only when Decode did not throw, which counts as a failure of that row.
      ADD_FAILURE() << c.input << " decoded";
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.input;
    }
  }
  QuerySample s;
  // Text that is not valid base64 also throws, here through from_json directly.
  EXPECT_THROW(from_json(Json::parse(R"({"text":"***"})"), s), json::DecodeError);
}

// ParseOne reads the first JSON value and ignores whatever follows. Empty or whitespace-only input
// sets eof with the error text EOF. Truncated or non-JSON input is an error with eof false, so
// callers can tell a missing body from a bad one.
TEST(ParseOne, TakesTheFirstValueAndReportsEmptyInput) {
  auto p = json::ParseOne(" {\"a\":1} trailing");
  EXPECT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(p.value, Json({{"a", 1}}));

  for (const char* empty : {"", " \r\n\t"}) {
    auto e = json::ParseOne(empty);
    EXPECT_TRUE(e.eof);
    EXPECT_EQ(e.err.Text(), "EOF");
  }
  for (const char* bad : {"{\"a\":", "<html>", "nul"}) {
    auto b = json::ParseOne(bad);
    EXPECT_TRUE(b.err) << bad;
    EXPECT_FALSE(b.eof) << bad;
  }
}

}  // namespace
}  // namespace hb::api
