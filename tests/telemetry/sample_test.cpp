#include "telemetry/sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace hb {
namespace {

Sample makeSample(std::initializer_list<Specimen> points) {
  Sample s;
  s.Host = 7;
  s.Timestamp = Ts(1000);
  for (const auto& p : points) s.Add(p);
  return s;
}

TEST(Sample, AddReplacesAndGetDefaultsToZero) {
  Sample s = makeSample({{"os.a", 1, kGaugeType}, {"os.b", 2, kCumulativeType}});
  s.Add({"os.a", 5, kCountType});
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("os.a"));
  EXPECT_FALSE(s.Has("os.c"));
  EXPECT_EQ(s.Get("os.a"), (Specimen{"os.a", 5, kCountType}));
  EXPECT_EQ(s.Get("os.c"), Specimen{});
  EXPECT_EQ(s.GetAll().at("os.b").Value, 2);
  EXPECT_EQ(Sample{}.GetNumMetrics(), 0u);
}

TEST(Sample, CopiesAreIndependent) {
  const Sample original = makeSample({{"os.a", 1, kGaugeType}});
  Sample copy = original;
  copy.Add({"os.a", 9, kGaugeType});
  copy.Add({"os.b", 2, kGaugeType});
  EXPECT_EQ(original.GetNumMetrics(), 1u);
  EXPECT_EQ(original.Get("os.a").Value, 1);

  Sample moved = std::move(copy);
  EXPECT_EQ(moved.GetNumMetrics(), 2u);
}

// Names long enough to live on the heap, so a copy that shared or lost
// them shows under AddressSanitizer.
std::string longName(int i) { return "os.disk.device_with_a_long_name_" + std::to_string(i) + ".read_tput"; }

void expectAllFound(const Sample& s, int n, double plus, const char* what) {
  ASSERT_EQ(s.GetNumMetrics(), static_cast<size_t>(n)) << what;
  for (int i = 0; i < n; ++i) {
    const auto it = s.Points.find(longName(i));
    ASSERT_NE(it, s.Points.end()) << what << " " << i;
    EXPECT_EQ(it->Name, longName(i)) << what;
    EXPECT_EQ(it->Value, i + plus) << what;
  }
  EXPECT_FALSE(s.Has(longName(n))) << what;
}

TEST(Sample, ManyMetricsSurviveGrowthCopyAndMove) {
  constexpr int kN = 300;  // the index is rebuilt several times on the way
  Sample s = makeSample({});
  for (int i = 0; i < kN; ++i) s.Add({longName(i), static_cast<double>(i), kGaugeType});
  // Replacing keeps one entry per name, wherever it sits in the index.
  for (int i = 0; i < kN; i += 3) s.Add({longName(i), static_cast<double>(i), kCountType});
  for (int i = 0; i < kN; i += 7) s.Points.Set(longName(i), i, kGaugeType);
  expectAllFound(s, kN, 0, "built");

  Sample copy = s;
  for (int i = 0; i < kN; ++i) copy.Points.Set(longName(i), i + 1, kGaugeType);
  expectAllFound(s, kN, 0, "original after the copy changed");
  expectAllFound(copy, kN, 1, "copy");

  Sample assigned = makeSample({{"os.x", 1, kGaugeType}});
  assigned = copy;
  expectAllFound(assigned, kN, 1, "copy-assigned");
  const Sample& self = assigned;
  assigned = self;
  expectAllFound(assigned, kN, 1, "self-assigned");

  Sample moved = std::move(copy);
  expectAllFound(moved, kN, 1, "moved");
  // The moved-from sample is empty and usable.
  EXPECT_EQ(copy.GetNumMetrics(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(copy.Has(longName(0)));
  copy.Add({longName(0), 5, kGaugeType});
  EXPECT_EQ(copy.Get(longName(0)).Value, 5);

  Sample moveAssigned = makeSample({{"os.x", 1, kGaugeType}});
  moveAssigned = std::move(moved);
  expectAllFound(moveAssigned, kN, 1, "move-assigned");
  EXPECT_TRUE(moved.Points.empty());  // NOLINT(bugprone-use-after-move)

  // Samples travel in vectors that reallocate.
  std::vector<Sample> queue;
  for (int i = 0; i < 5; ++i) queue.push_back(s);
  for (const Sample& q : queue) expectAllFound(q, kN, 0, "queued");

  s.Points.clear();
  EXPECT_TRUE(s.Points.empty());
  EXPECT_FALSE(s.Has(longName(1)));
  s.Add({longName(1), 1, kGaugeType});
  EXPECT_EQ(s.GetNumMetrics(), 1u);
}

TEST(Sample, PointsBindAsNameAndSpecimen) {
  Sample s = makeSample({{"os.a", 1, kGaugeType}, {"os.b", 2, kCountType}});
  for (auto& [name, specimen] : s.Points) specimen.Value += 10;
  std::map<std::string, double> seen;
  for (const auto& [name, specimen] : s.GetAll()) {
    EXPECT_EQ(&name, &specimen.Name);
    seen[name] = specimen.Value;
  }
  EXPECT_EQ(seen, (std::map<std::string, double>{{"os.a", 11}, {"os.b", 12}}));
  EXPECT_EQ(s.GetAll().count("os.a"), 1u);
  EXPECT_THROW(s.GetAll().at("os.c"), std::out_of_range);
}

TEST(MatchMetricName, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    const char* substring;
  };
  const Case cases[] = {
      {"os.disk.%.tput", "os.disk.sda.tput", true, "sda"},
      {"os.disk.%.tput", "os.disk.sda.util", false, ""},
      {"os.disk.%.tput", "os.disk.sda.tput.x", false, ""},
      {"os.disk.%.tput", "os.disk.tput", false, ""},   // % takes "tput", ".tput" is left
      {"os.disk.%.tput", "os.disk..tput", true, ""},   // empty run before "."
      {"os.disk.%.tput", "os.disk.sd", false, ""},
      {"os.net.%", "os.net.eth0", true, "eth0"},
      {"os.net.%", "os.net.", false, ""},              // trailing % needs a byte
      {"os.net.%", "os.net.eth0.rx", false, ""},
      {"os.net", "os.net", true, ""},
      {"os.net", "os.network", false, ""},
      {"os.%.%", "os.a.bc", true, "bc"},               // last % wins
  };
  for (const auto& c : cases) {
    std::string sub = "unset";
    EXPECT_EQ(MatchMetricName(c.pattern, c.name, &sub), c.match) << c.pattern << " " << c.name;
    if (c.match) {
      EXPECT_EQ(sub, c.substring) << c.pattern << " " << c.name;
    }
  }
}

TEST(Sample, GetMatches) {
  const Sample s = makeSample({{"os.disk.sda.tput", 1, kGaugeType},
                               {"os.disk.sdb.tput", 2, kGaugeType},
                               {"os.disk.sda.util", 3, kGaugeType},
                               {"os.cpu.total_us", 4, kCumulativeType}});
  auto matches = s.GetMatches("os.disk.%.tput");
  std::sort(matches.begin(), matches.end(),
            [](const auto& a, const auto& b) { return a.Substring < b.Substring; });
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].Substring, "sda");
  EXPECT_EQ(matches[0].Match, (Specimen{"os.disk.sda.tput", 1, kGaugeType}));
  EXPECT_EQ(matches[1].Substring, "sdb");
  EXPECT_EQ(matches[1].Match.Value, 2);

  EXPECT_TRUE(makeSample({{"os.cpu.total_us", 4, kCumulativeType}}).GetMatches("os.disk.%.tput").empty());
}

TEST(Sample, GetObservationsCarryHostAndTime) {
  const Sample s = makeSample({{"os.a", 1.5, kGaugeType}, {"os.b", 2, kCountType}});
  auto obs = s.GetObservations();
  std::sort(obs.begin(), obs.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0], (Observation{7, "os.a", 1.5, kGaugeType, Ts(1000), 0}));
  EXPECT_EQ(obs[1], (Observation{7, "os.b", 2, kCountType, Ts(1000), 0}));
}

TEST(Sample, Equal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Sample base = makeSample({{"os.a", 1, kGaugeType}, {"os.b", 2, kGaugeType}});

  Sample otherHostAndTime = base;
  otherHostAndTime.Host = 99;
  otherHostAndTime.Timestamp = Ts(5);
  EXPECT_TRUE(base.Equal(otherHostAndTime));

  struct Case {
    const char* what;
    Sample other;
  };
  const Case differing[] = {
      {"value", makeSample({{"os.a", 1, kGaugeType}, {"os.b", 3, kGaugeType}})},
      {"type", makeSample({{"os.a", 1, kGaugeType}, {"os.b", 2, kCountType}})},
      {"missing point", makeSample({{"os.a", 1, kGaugeType}})},
      {"extra point", makeSample({{"os.a", 1, kGaugeType}, {"os.b", 2, kGaugeType}, {"os.c", 0, 0}})},
      {"other name", makeSample({{"os.a", 1, kGaugeType}, {"os.c", 2, kGaugeType}})},
  };
  for (const auto& c : differing) {
    EXPECT_FALSE(base.Equal(c.other)) << c.what;
    EXPECT_FALSE(c.other.Equal(base)) << c.what;
  }

  const Sample withNan = makeSample({{"os.a", nan, kGaugeType}});
  EXPECT_FALSE(withNan.Equal(withNan));
  EXPECT_TRUE(Sample{}.Equal(Sample{}));
}

TEST(Observation, PartsAndJson) {
  const Observation o{42, "os.cpu.total_us", 2.5, kCumulativeType, Ts(1700000000), 3};
  EXPECT_EQ(o.GetSpecimen(), (Specimen{"os.cpu.total_us", 2.5, kCumulativeType}));
  EXPECT_EQ(o.GetDataPoint(), (DataPoint{2.5, Ts(1700000000)}));
  EXPECT_EQ(o.GetObservationKey(), (ObservationKey{42, "os.cpu.total_us"}));

  std::unordered_set<ObservationKey> keys = {o.GetObservationKey(), ObservationKey{42, "os.cpu.total_us"},
                                             ObservationKey{43, "os.cpu.total_us"}};
  EXPECT_EQ(keys.size(), 2u);

  const nlohmann::json j = o;
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"host": 42, "name": "os.cpu.total_us", "value": 2.5, "ts": 1700000000})"));
  const auto back = j.get<Observation>();
  EXPECT_EQ(back, (Observation{42, "os.cpu.total_us", 2.5, 0, Ts(1700000000), 0}));
}

}  // namespace
}  // namespace hb
