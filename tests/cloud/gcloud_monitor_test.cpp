// Conversions, the minute store and the point intake of the Google monitor.
#include "cloud/gcloud_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hb::gcloud {
namespace {

using ::testing::HasSubstr;

// 2026-12-15T12:00:00Z and its minutes.
constexpr int64_t k1200 = 1797336000;
// Min(m) is the start of minute m counted from k1200, e.g. Min(3) is k1200 + 180. k1200 is a whole
// minute, so every Min value is a minute start, which the alignment checks and start / 60 * 60
// below rely on.
constexpr int64_t Min(int m) { return k1200 + 60 * m; }
// UnixTime gives the monitor's Time for Unix seconds; Tick gives the system_clock instant that
// Release takes as now.
Time UnixTime(int64_t unix) { return Time(std::chrono::seconds(unix)); }
std::chrono::system_clock::time_point Tick(int64_t unix) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
}

// Each case gives a type and unit, the name ConvertMetricName should build and the factor for the
// normalized unit, with nullopt marking a refusal. The name is "gcp.apis." plus the service and
// path with slashes as dots, then a unit suffix (".percent", ".time_us", ".bytes") unless the unit
// is a plain count or the last segment already names bytes. Factors bring values into that unit:
// "d" gives 86400e6 microseconds, and "10^2.%" gives 100, so 0.42 becomes 42.
TEST(GcloudNames, ConvertTypeAndUnit) {
  struct Case {
    const char* type;
    const char* unit;
    std::optional<std::string> name;
    std::optional<double> factor;
  };
  const Case cases[] = {
      {"compute.googleapis.com/instance/cpu/utilization", "10^2.%", "gcp.apis.compute.instance.cpu.utilization.percent",
       100},
      {"compute.googleapis.com/instance/cpu/usage_time", "s{CPU}", "gcp.apis.compute.instance.cpu.usage_time.time_us",
       1e6},
      {"compute.googleapis.com/instance/uptime", "d", "gcp.apis.compute.instance.uptime.time_us", 86400e6},
      {"monitoring.googleapis.com/uptime_check/request_latency", "ms{latency}",
       "gcp.apis.monitoring.uptime_check.request_latency.time_us", 1000},
      {"compute.googleapis.com/x/wait", "us", "gcp.apis.compute.x.wait.time_us", 1},
      {"compute.googleapis.com/instance/memory/balloon/ram_used", "By",
       "gcp.apis.compute.instance.memory.balloon.ram_used.bytes", 1},
      // The last segment already names bytes.
      {"compute.googleapis.com/instance/network/received_bytes_count", "By",
       "gcp.apis.compute.instance.network.received_bytes_count", 1},
      {"compute.googleapis.com/instance/disk/read_ops_count", "1", "gcp.apis.compute.instance.disk.read_ops_count", 1},
      {"compute.googleapis.com/instance/network/received_packets_count", "{packets}",
       "gcp.apis.compute.instance.network.received_packets_count", 1},
      {"monitoring.googleapis.com/uptime_check/check_passed", "", "gcp.apis.monitoring.uptime_check.check_passed", 1},
      {"compute.googleapis.com/instance/network/sent_bytes_rate", "By/s", std::nullopt, std::nullopt},
      {"compute.googleapis.com/x", "s{unclosed", std::nullopt, std::nullopt},
      {"compute.googleapis.com/x", "}s{", std::nullopt, std::nullopt},
      {"compute.googleapis.com/", "1", std::nullopt, 1},
      {"/instance/cpu", "1", std::nullopt, 1},
      {"compute.example.com/instance/cpu", "1", std::nullopt, 1},
      {"compute.googleapis.com.evil/instance", "1", std::nullopt, 1},
      {".googleapis.com/instance", "1", std::nullopt, 1},
      {"computegoogleapis/instance", "1", std::nullopt, 1},
      {"compute.googleapis.com/instance//cpu", "1", std::nullopt, 1},
      {"compute.googleapis.com/instance/cpu/", "1", std::nullopt, 1},
  };
  // A nullopt factor allows two outcomes: NormalizeUnit fails, as with unbalanced braces, or it
  // succeeds with a unit UnitFactor has no factor for, as with "By/s". Types with an empty service
  // or segment, or a host other than a service under googleapis.com, get no name, though their
  // unit "1" still has factor 1.
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertMetricName(c.type, c.unit), c.name) << c.type << " " << c.unit;
    auto [u, err] = NormalizeUnit(c.unit);
    if (c.factor) {
      ASSERT_FALSE(err) << c.unit;
      EXPECT_EQ(UnitFactor(u), c.factor) << c.unit;
    } else if (!err) {
      EXPECT_FALSE(UnitFactor(u)) << c.unit;
    }
  }
  // Annotations in braces are dropped wherever they stand. A closing brace before its opening one
  // makes NormalizeUnit fail.
  EXPECT_EQ(NormalizeUnit("{a}x{b}y").first, "xy");
  EXPECT_THAT(NormalizeUnit("x}{").second.Text(), HasSubstr("invalid annotation"));
}

// TypedValue lists kind, double, int64 and bool in that order. Each adaptor reads only its own
// field and answers 0 on a kind mismatch; BOOL gives 1 or 0. STRING and DISTRIBUTION get no
// adaptor. The kind codes here are the ones Register takes below.
TEST(GcloudNames, AdaptorsAndKinds) {
  const TypedValue d{ValueKind::Double, 2.5, 0, false}, i{ValueKind::Int64, 0, 7, false}, b{ValueKind::Bool, 0, 0, true};
  EXPECT_EQ(AdaptorFor("DOUBLE")(d), 2.5);
  EXPECT_EQ(AdaptorFor("INT64")(i), 7);
  EXPECT_EQ(AdaptorFor("BOOL")(b), 1);
  EXPECT_EQ(AdaptorFor("BOOL")(TypedValue{ValueKind::Bool, 0, 0, false}), 0);
  // A value of another kind than the descriptor said gives 0.
  EXPECT_EQ(AdaptorFor("DOUBLE")(i), 0);
  EXPECT_EQ(AdaptorFor("INT64")(d), 0);
  EXPECT_EQ(AdaptorFor("BOOL")(d), 0);
  EXPECT_EQ(AdaptorFor("STRING"), nullptr);
  EXPECT_EQ(AdaptorFor("DISTRIBUTION"), nullptr);
  EXPECT_EQ(MetricKindCode("CUMULATIVE"), 1);
  EXPECT_EQ(MetricKindCode("DELTA"), 2);
  EXPECT_EQ(MetricKindCode("GAUGE"), 4);
  EXPECT_EQ(MetricKindCode("METRIC_KIND_UNSPECIFIED"), 0);
}

// Without a ResourceID the filter matches the metric type alone; an ID adds instance_name, with
// its quote escaped by a backslash. Cloud SQL also fixes the resource type and joins project and
// ID with a colon. An enum value outside the known types has no prefixes.
TEST(GcloudNames, FiltersOfTheResourceTypes) {
  ResourceDescriptor vm{"p", MonitoredResourceType::ComputeInstance, ""};
  EXPECT_EQ(SeriesFilter("compute.googleapis.com/a", vm), R"(metric.type="compute.googleapis.com/a")");
  vm.ResourceID = "db\"1";
  EXPECT_EQ(SeriesFilter("compute.googleapis.com/a", vm),
            R"(metric.type="compute.googleapis.com/a" AND metric.labels.instance_name="db\"1")");
  ResourceDescriptor sql{"p", MonitoredResourceType::CloudSqlDatabase, "db"};
  EXPECT_EQ(SeriesFilter("cloudsql.googleapis.com/a", sql),
            R"(metric.type="cloudsql.googleapis.com/a" AND resource.type="cloudsql_database" AND )"
            R"(resource.labels.database_id="p:db")");
  EXPECT_EQ(MetricPrefixes(MonitoredResourceType::ComputeInstance),
            (std::vector<std::string>{"monitoring.googleapis.com/", "compute.googleapis.com/"}));
  EXPECT_TRUE(MetricPrefixes(static_cast<MonitoredResourceType>(9)).empty());
}

// Minutes() maps each minute start to the values stored for it by name. Stored searches both
// levels, so a test can tell an absent value from zero.
class GcloudStore : public ::testing::Test {
 protected:
  // The value stored for the minute, or none.
  std::optional<double> Stored(int64_t minute, const std::string& name) {
    auto m = store.Minutes().find(minute);
    if (m == store.Minutes().end()) return std::nullopt;
    auto v = m->second.find(name);
    if (v == m->second.end()) return std::nullopt;
    return v->second;
  }
  MetricStore store;
};

// Kind 4 is a gauge, and factor 100 turns 0.42 into 42 under minute 3. Release sends the minute
// that holds now minus the delay. At Min(8) + 59 that is minute 2, which is empty. At Min(9) + 59
// it is minute 3, sent as 60 one-second samples stamped in minute 9. A sent minute leaves the
// store.
TEST_F(GcloudStore, GaugeStandsForItsMinuteAndIsReleasedSixMinutesLater) {
  store.Register("cpu.percent", 4);
  auto [accepted, err] = store.AddPoint("cpu.percent", 100, 0.42, Min(3) + 17, Min(3) + 17);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(Stored(Min(3), "cpu.percent"), 42);

  const auto delay = std::chrono::seconds(360);
  EXPECT_TRUE(store.Release(Tick(Min(8) + 59), 7, delay).empty());
  std::vector<Sample> out = store.Release(Tick(Min(9) + 59), 7, delay);
  ASSERT_EQ(out.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(out[i].Timestamp, Ts(static_cast<uint32_t>(Min(9) + i)));
    EXPECT_EQ(out[i].Host, 7u);
    ASSERT_EQ(out[i].GetNumMetrics(), 1u);
    EXPECT_EQ(out[i].Get("cpu.percent"), (Specimen{"cpu.percent", 42, kGaugeType}));
  }
  EXPECT_TRUE(store.Minutes().empty());
  EXPECT_TRUE(store.Release(Tick(Min(10) + 59), 7, delay).empty());
}

// Release at Min(8) + 59 sends minute 2 (value 6). Minute 1 is removed unsent, and minute 3, not
// yet due, stays.
TEST_F(GcloudStore, MinutesPastTheirTurnAreDroppedUnsent) {
  store.Register("g", 4);
  store.AddPoint("g", 1, 5, Min(1), Min(1));
  store.AddPoint("g", 1, 6, Min(2), Min(2));
  store.AddPoint("g", 1, 7, Min(3), Min(3));
  // The sender missed the turn of minute 1: it goes with minute 2's.
  std::vector<Sample> out = store.Release(Tick(Min(8) + 59), 1, std::chrono::seconds(360));
  ASSERT_EQ(out.size(), 60u);
  EXPECT_EQ(out[0].Get("g").Value, 6);
  EXPECT_EQ(store.Minutes().size(), 1u);
  EXPECT_TRUE(store.Minutes().count(Min(3)));
}

// Kind 2 is delta, 4 gauge and 1 cumulative. A delta is divided by its 60-second interval and
// multiplied by the factor: 6000 gives 100, and 30 at 1e6 gives 0.5e6. A repeated interval is
// refused, and so is a gauge older than the last one. A gauge of zero or below is accepted but
// stores nothing. A cumulative point only sets a baseline when it is the first or lower than the
// last; otherwise (160 - 100) / 60 = 1 is stored.
TEST_F(GcloudStore, DerivesByKind) {
  struct Step {
    double value;
    int64_t start, end;
    bool accepted;
    std::optional<double> stored;  // under the start's minute
  };
  struct Case {
    const char* name;
    int kind;
    double factor;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"delta bytes per second", 2, 1, {{6000, Min(3), Min(4), true, 100}}},
      {"delta seconds to microseconds", 2, 1e6, {{30, Min(3), Min(4), true, 0.5e6}}},
      {"repeated point accepted once", 2, 1, {{60, Min(3), Min(4), true, 1}, {120, Min(3), Min(4), false, 1}}},
      {"older point refused", 4, 1, {{5, Min(4), Min(4), true, 5}, {9, Min(3) + 5, Min(3) + 5, false, std::nullopt}}},
      {"bool gauge zero stores nothing", 4, 1, {{0, Min(3) + 40, Min(3) + 40, true, std::nullopt}}},
      {"negative stores nothing", 4, 1, {{-3, Min(3), Min(3), true, std::nullopt}}},
      {"cumulative first point yields nothing", 1, 1,
       {{100, Min(3), Min(4), true, std::nullopt}, {160, Min(4), Min(5), true, 1}}},
      {"cumulative going down yields nothing", 1, 1,
       {{100, Min(3), Min(4), true, std::nullopt}, {40, Min(5), Min(6), true, std::nullopt},
        {100, Min(6), Min(7), true, 1}}},
  };
  for (const Case& c : cases) {
    MetricStore s;
    s.Register("m", c.kind);
    for (const Step& st : c.steps) {
      auto [accepted, err] = s.AddPoint("m", c.factor, st.value, st.start, st.end);
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(accepted, st.accepted) << c.name << " value " << st.value;
      // The start floored to its minute, e.g. Min(3) + 5 gives Min(3).
      const int64_t minute = st.start / 60 * 60;
      auto m = s.Minutes().find(minute);
      std::optional<double> got;
      if (m != s.Minutes().end() && m->second.count("m")) got = m->second.at("m");
      EXPECT_EQ(got, st.stored) << c.name << " value " << st.value;
    }
  }
}

// A delta whose ends are not whole minutes is refused with an error that gives both times, and so
// is one spanning two minutes. An unregistered name is ignored with no error. Kind 3, though
// registered, makes AddPoint throw std::logic_error.
TEST_F(GcloudStore, MisalignedAndUnknownPoints) {
  store.Register("d", 2);
  auto [accepted, err] = store.AddPoint("d", 1, 6000, Min(3) + 30, Min(4) + 30);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(err.Text(), "misaligned (startTime=2026-12-15 12:03:30 +0000 UTC endTime=2026-12-15 12:04:30 +0000 UTC)");
  EXPECT_TRUE(store.AddPoint("d", 1, 1, Min(3), Min(5)).second);  // two minutes long
  auto [unknown, uerr] = store.AddPoint("never-registered", 1, 1, Min(3), Min(3));
  EXPECT_FALSE(unknown);
  EXPECT_FALSE(uerr);
  EXPECT_THROW(
      {
        store.Register("odd", 3);
        store.AddPoint("odd", 1, 1, Min(3), Min(3));
      },
      std::logic_error);
}

// PolledMetric holds type, stored name, factor, adaptor and lastEnd, the end of the newest point
// taken. AcceptPoints answers true when the metric is to end.
TEST(GcloudPoints, OldestFirstSkippingWhatWasSeen) {
  MetricStore store;
  store.Register("cum", 1);
  PolledMetric m{"compute.googleapis.com/c", "cum", 1, AdaptorFor("DOUBLE"), UnixTime(Min(2))};
  auto pt = [](int64_t s, int64_t e, double v) {
    return Point{Interval{UnixTime(s), UnixTime(e)}, TypedValue{ValueKind::Double, v, 0, false}};
  };
  // A counter whose start lies before the window: nothing, however many.
  EXPECT_FALSE(AcceptPoints(store, m, {pt(Min(-600), Min(3), 10), pt(Min(-600), Min(4), 20)}));
  // Nothing is stored, and lastEnd stays at Min(2).
  EXPECT_TRUE(store.Minutes().empty());
  EXPECT_EQ(m.lastEnd, UnixTime(Min(2)));

  // Newest first as the service sends them; the later one rates against the
  // earlier. Points without value or interval, or ending before they start,
  // are passed over.
  std::vector<Point> points = {pt(Min(4), Min(5), 160), pt(Min(3), Min(4), 100), Point{std::nullopt, TypedValue{}},
                               Point{Interval{UnixTime(Min(6)), UnixTime(Min(7))}, std::nullopt}, pt(Min(8), Min(7), 999)};
  // Taken oldest first, the point ending at Min(4) is the baseline, and the next stores (160 -
  // 100) / 60 = 1 under minute 4. lastEnd moves to that point's end, Min(5).
  EXPECT_FALSE(AcceptPoints(store, m, points));
  EXPECT_EQ(store.Minutes().at(Min(4)).at("cum"), 1);
  EXPECT_EQ(m.lastEnd, UnixTime(Min(5)));

  // The same answer again changes nothing.
  EXPECT_FALSE(AcceptPoints(store, m, points));
  EXPECT_EQ(store.Minutes().size(), 1u);

  // Rounded to whole seconds before the store sees them.
  MetricStore gauges;
  gauges.Register("g", 4);
  PolledMetric g{"compute.googleapis.com/g", "g", 100, AdaptorFor("DOUBLE"), UnixTime(Min(0))};
  Point late = pt(Min(3), Min(3), 0.5);
  late.interval->start += std::chrono::milliseconds(700);
  late.interval->end = late.interval->start;
  EXPECT_FALSE(AcceptPoints(gauges, g, {late}));
  // The start, 700 ms past Min(3), is rounded to a second still in minute 3, and 0.5 × 100 gives
  // 50. Unlike a delta, a gauge need not start on a whole minute.
  EXPECT_EQ(gauges.Minutes().at(Min(3)).at("g"), 50);
  // lastEnd keeps the unrounded end, milliseconds included.
  EXPECT_EQ(g.lastEnd, late.interval->end);

  // A misaligned delta ends the metric.
  MetricStore deltas;
  deltas.Register("d", 2);
  PolledMetric d{"compute.googleapis.com/d", "d", 1, AdaptorFor("DOUBLE"), UnixTime(Min(0))};
  // Both ends are 30 s off the minute, so AddPoint errs and AcceptPoints answers true.
  EXPECT_TRUE(AcceptPoints(deltas, d, {pt(Min(3) + 30, Min(4) + 30, 6000)}));
}

}  // namespace
}  // namespace hb::gcloud
