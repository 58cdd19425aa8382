// The decoders of Google's answers: bytes in, records or an error out.
#include "cloud/gcloud_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gcloud_standin.hpp"

namespace hb::gcloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Time At(int64_t unix, int64_t nanos = 0) { return Time(std::chrono::seconds(unix) + std::chrono::nanoseconds(nanos)); }

TEST(GcloudTime, ParsesTheApiForms) {
  struct Case {
    const char* text;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {"2026-12-15T12:07:00Z", At(1797336420)},
      {"2026-12-15T12:07:00.5Z", At(1797336420, 500000000)},
      {"2026-12-15T12:07:00.123456789123Z", At(1797336420, 123456789)},
      {"2026-12-15T13:07:00+01:00", At(1797336420)},
      {"2026-12-15t12:07:00z", At(1797336420)},
      {"1970-01-01T00:00:00Z", At(0)},
      {"2026-12-15T12:07:00", std::nullopt},      // no zone
      {"2026-12-15 12:07:00Z", std::nullopt},     // blank for T
      {"2026-02-30T12:07:00Z", std::nullopt},     // no such day
      {"2026-12-15T12:07:00.Z", std::nullopt},    // empty fraction
      {"2026-12-15T12:07:00Zjunk", std::nullopt}, // trailing text
      {"2026-12-15T12:07", std::nullopt},         // cut short
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto [t, err] = ParseTime(c.text);
    if (c.want) {
      EXPECT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(t, *c.want) << c.text;
    } else {
      EXPECT_TRUE(err) << c.text;
    }
  }
  EXPECT_EQ(FormatTime(At(1797336420, 999999999)), "2026-12-15T12:07:00Z");
}

TEST(GcloudDecode, DescriptorPages) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<PlainMetricDescriptor> want;
    std::string next;
    const char* error;  // nullptr: decodes
  };
  const std::vector<Case> cases = {
      {"recorded page", testing::ReadFixture("descriptors_compute_1.json"),
       {{"compute.googleapis.com/instance/cpu/utilization", "10^2.%", "DOUBLE", "GAUGE"},
        {"compute.googleapis.com/instance/cpu/usage_time", "s{CPU}", "DOUBLE", "DELTA"},
        {"compute.googleapis.com/instance/network/received_bytes_count", "By", "INT64", "DELTA"},
        {"compute.googleapis.com/instance/disk/read_ops_count", "1", "INT64", "DELTA"},
        {"compute.googleapis.com/instance/disk/write_ops_count", "1", "INT64", "DELTA"}},
       "page-2",
       nullptr},
      {"empty object", "{}", {}, "", nullptr},
      {"unexpected fields", R"({"metricDescriptors":[{"type":"a.googleapis.com/x","future":{"k":[1,2]}}],"extra":7})",
       {{"a.googleapis.com/x", "", "", ""}}, "", nullptr},
      {"null fields", R"({"metricDescriptors":[{"type":"t","unit":null}],"nextPageToken":null})", {{"t", "", "", ""}},
       "", nullptr},
      {"truncated", R"({"metricDescriptors":[{"type":"compute.goo)", {}, "", "malformed JSON"},
      {"empty body", "", {}, "", "malformed JSON"},
      {"array at top", "[]", {}, "", "not a JSON object"},
      {"descriptors not a list", R"({"metricDescriptors":{}})", {}, "", "\"metricDescriptors\" is not an array"},
      {"type not a text", R"({"metricDescriptors":[{"type":5}]})", {}, "", "\"type\" is not a string"},
      {"descriptor not an object", R"({"metricDescriptors":[5]})", {}, "", "not a JSON object"},
  };
  for (const Case& c : cases) {
    auto [page, err] = DecodeDescriptorPage(c.body);
    if (c.error) {
      EXPECT_THAT(err.Text(), HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(page.descriptors, c.want) << c.name;
    EXPECT_EQ(page.nextPageToken, c.next) << c.name;
  }
}

TEST(GcloudDecode, SeriesPages) {
  const std::string gauge = R"({"timeSeries":[{"metric":{"type":"compute.googleapis.com/instance/cpu/utilization",
      "labels":{"instance_name":"db-host-1"}},"resource":{"type":"gce_instance"},"metricKind":"GAUGE",
      "valueType":"DOUBLE","points":[
        {"interval":{"endTime":"2026-12-15T12:06:17Z"},"value":{"doubleValue":0.42}},
        {"interval":{"startTime":"2026-12-15T12:05:00Z","endTime":"2026-12-15T12:06:00Z"},"value":{"int64Value":"6000"}},
        {"interval":{"startTime":"2026-12-15T12:05:00Z","endTime":"2026-12-15T12:06:00Z"},"value":{"int64Value":42}},
        {"interval":{"endTime":"2026-12-15T12:06:00Z"},"value":{"boolValue":true}},
        {"interval":{"endTime":"2026-12-15T12:06:00Z"},"value":{"distributionValue":{"count":"3"}}},
        {"interval":{"endTime":"2026-12-15T12:06:00Z"},"value":{"stringValue":"ok"}},
        {"interval":{"endTime":"2026-12-15T12:06:00Z"},"value":{"doubleValue":"NaN"}},
        {"value":{"doubleValue":1}},
        {"interval":{"endTime":"2026-12-15T12:06:00Z"}}
      ]}],"unit":"10^2.%","nextPageToken":"n2","executionErrors":[]})";
  auto [page, err] = DecodeSeriesPage(gauge);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(page.series.size(), 1u);
  const TimeSeries& s = page.series[0];
  EXPECT_EQ(s.metricType, "compute.googleapis.com/instance/cpu/utilization");
  EXPECT_EQ(s.metricKind, "GAUGE");
  EXPECT_EQ(s.valueType, "DOUBLE");
  EXPECT_EQ(page.nextPageToken, "n2");
  ASSERT_EQ(s.points.size(), 9u);
  const Time t1217 = At(1797336377), t1205 = At(1797336300), t1206 = At(1797336360);
  // A point without a start starts at its end.
  EXPECT_EQ(s.points[0], (Point{Interval{t1217, t1217}, TypedValue{ValueKind::Double, 0.42, 0, false}}));
  EXPECT_EQ(s.points[1], (Point{Interval{t1205, t1206}, TypedValue{ValueKind::Int64, 0, 6000, false}}));
  EXPECT_EQ(s.points[2].value->int64Value, 42);
  EXPECT_EQ(s.points[3].value, (TypedValue{ValueKind::Bool, 0, 0, true}));
  EXPECT_EQ(s.points[4].value->kind, ValueKind::Distribution);
  EXPECT_EQ(s.points[5].value->kind, ValueKind::String);
  EXPECT_TRUE(std::isnan(s.points[6].value->doubleValue));
  EXPECT_FALSE(s.points[7].interval);
  EXPECT_FALSE(s.points[8].value);

  struct Bad {
    const char* body;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"timeSeries":[{"points":[{"interval":{"endTime":"2026-12-15T12:06)", "malformed JSON"},
      {R"({"timeSeries":[{"points":[{"interval":{"endTime":"yesterday"}}]}]})", "\"endTime\": invalid RFC 3339"},
      {R"({"timeSeries":[{"points":[{"value":{"int64Value":"12x"}}]}]})", "\"int64Value\" is not a 64-bit integer"},
      {R"({"timeSeries":[{"points":[{"value":{"int64Value":1.5}}]}]})", "\"int64Value\" is not a 64-bit integer"},
      {R"({"timeSeries":[{"points":[{"value":{"doubleValue":"many"}}]}]})", "\"doubleValue\" is not a number"},
      {R"({"timeSeries":[{"points":[{"value":{"boolValue":"yes"}}]}]})", "\"boolValue\" is not a boolean"},
      {R"({"timeSeries":[{"points":{}}]})", "\"points\" is not an array"},
      {R"({"timeSeries":[{"metric":"cpu"}]})", "\"metric\" is not an object"},
  };
  for (const Bad& b : bad) EXPECT_THAT(DecodeSeriesPage(b.body).err.Text(), HasSubstr(b.error)) << b.body;
}

TEST(GcloudDecode, ErrorsTokensAndCredentialFiles) {
  auto [e, eerr] = DecodeApiError(
      R"({"error":{"code":404,"message":"Could not find metric.","status":"NOT_FOUND","details":[{"@type":"x"}]}})");
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_EQ(e.code, 404);
  EXPECT_EQ(e.message, "Could not find metric.");
  EXPECT_EQ(e.status, "NOT_FOUND");
  EXPECT_TRUE(DecodeApiError(R"({"message":"no error object"})").err);
  EXPECT_TRUE(DecodeApiError("<html>Bad Gateway</html>").err);

  auto [t, terr] = DecodeAccessToken(R"({"access_token":"ya29.x","expires_in":3599,"token_type":"Bearer","id":1})");
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_EQ(t.token, "ya29.x");
  EXPECT_EQ(t.expiresIn, std::chrono::seconds(3599));
  EXPECT_EQ(t.type, "Bearer");
  EXPECT_EQ(DecodeAccessToken(R"({"access_token":"a","expires_in":"60"})").value.expiresIn, std::chrono::seconds(60));
  EXPECT_THAT(DecodeAccessToken(R"({"token_type":"Bearer"})").err.Text(), HasSubstr("no access_token"));

  auto [f, ferr] = DecodeCredentialsFile(R"({"type":"service_account","project_id":"p","private_key_id":"k1",
      "private_key":"-----BEGIN PRIVATE KEY-----\n...","client_email":"sa@p.iam.gserviceaccount.com",
      "token_uri":"https://oauth2.googleapis.com/token","universe_domain":"googleapis.com"})");
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(f.type, "service_account");
  EXPECT_EQ(f.projectId, "p");
  EXPECT_EQ(f.privateKeyId, "k1");
  EXPECT_EQ(f.clientEmail, "sa@p.iam.gserviceaccount.com");
  EXPECT_EQ(f.tokenUri, "https://oauth2.googleapis.com/token");
}

// Secret-bearing bodies that fail to decode: the error never quotes them.
TEST(GcloudDecode, ErrorTextsNeverQuoteTheInput) {
  const std::string secret = "ya29.SECRET-in-the-body";
  const std::string bodies[] = {
      R"({"access_token":")" + secret + R"(","expires_in":3599,"tok)",
      R"({"access_token":")" + secret + R"(","expires_in":"soon"})",
      R"({"access_token":")" + secret + R"(" "expires_in":1})",
  };
  for (const std::string& b : bodies) {
    Error err = DecodeAccessToken(b).err;
    ASSERT_TRUE(err) << b;
    EXPECT_THAT(err.Text(), Not(HasSubstr("SECRET"))) << err.Text();
  }
  Error keyErr = DecodeCredentialsFile(R"({"type":"service_account","private_key":"-----BEGIN SECRET)").err;
  ASSERT_TRUE(keyErr);
  EXPECT_THAT(keyErr.Text(), Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace hb::gcloud
