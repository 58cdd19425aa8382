/*
 * Tests Sample, a set of named specimens tagged with a host and a timestamp, together with its
 * backing PointMap, the pattern matcher MatchMetricName and the parts and JSON form of
 * Observation. Most samples come from makeSample, which fixes host 7 and time 1000 so that
 * observation checks can compare those fields. Names from longName are long enough to live on the
 * heap, so a copy, move or index rebuild that shares or loses them shows up. The PointMapRecycling
 * fixture covers a per-thread free list: storage goes back to it when a map is destroyed or
 * move-assigned over, and maps built later take from it. Each fixture case empties the list first
 * so that its counts start at zero, and kMaxPooled and kMaxPooledCapacity bound how many entries
 * the list keeps and how large they may be.
 */
#include "telemetry/sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace hb {
namespace {

// Host 7 and Ts(1000) are the values GetObservationsCarryHostAndTime expects in every observation.
// Points are added in order, so a later point with the same name replaces an earlier one.
Sample makeSample(std::initializer_list<Specimen> points) {
  Sample s;
  s.Host = 7;
  s.Timestamp = Ts(1000);
  for (const auto& p : points) s.Add(p);
  return s;
}

// Add with an existing name replaces the whole specimen, type included, so the count stays at 2.
// Get on an absent name returns a default Specimen instead of throwing, unlike GetAll().at.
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

// The copy gets its own points: changing "os.a" and adding "os.b" on it leaves the original at one
// point with value 1, and the later move carries both points.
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

// ASSERT stops the helper at the first missing name, so it never reads through end(). longName(n),
// one past the range, must be absent.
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

// Replacements at steps 3 and 7 reuse value i, so every name still holds i and "built" is checked
// with plus 0.
TEST(Sample, ManyMetricsSurviveGrowthCopyAndMove) {
  constexpr int kN = 300;  // the index is rebuilt several times on the way
  Sample s = makeSample({});
  for (int i = 0; i < kN; ++i) s.Add({longName(i), static_cast<double>(i), kGaugeType});
  // Replacing keeps one entry per name, wherever it sits in the index.
  for (int i = 0; i < kN; i += 3) s.Add({longName(i), static_cast<double>(i), kCountType});
  for (int i = 0; i < kN; i += 7) s.Points.Set(longName(i), i, kGaugeType);
  expectAllFound(s, kN, 0, "built");

  Sample copy = s;
  // Only the copy moves to i + 1, so the check on s that follows fails if the two share specimens
  // or an index.
  for (int i = 0; i < kN; ++i) copy.Points.Set(longName(i), i + 1, kGaugeType);
  expectAllFound(s, kN, 0, "original after the copy changed");
  expectAllFound(copy, kN, 1, "copy");

  Sample assigned = makeSample({{"os.x", 1, kGaugeType}});
  assigned = copy;
  expectAllFound(assigned, kN, 1, "copy-assigned");
  const Sample& self = assigned;
  // Assigning through a const reference to itself is a self-assignment, and the contents must
  // survive it.
  assigned = self;
  expectAllFound(assigned, kN, 1, "self-assigned");

  Sample moved = std::move(copy);
  expectAllFound(moved, kN, 1, "moved");
  // The moved-from sample is empty and usable.
  EXPECT_EQ(copy.GetNumMetrics(), 0u);  // NOLINT(bugprone-use-after-move)
  // A moved-from sample still answers lookups and accepts Add, as the next lines show.
  EXPECT_FALSE(copy.Has(longName(0)));
  copy.Add({longName(0), 5, kGaugeType});
  EXPECT_EQ(copy.Get(longName(0)).Value, 5);

  Sample moveAssigned = makeSample({{"os.x", 1, kGaugeType}});
  moveAssigned = std::move(moved);
  expectAllFound(moveAssigned, kN, 1, "move-assigned");
  // Move-assignment leaves the source with no points.
  EXPECT_TRUE(moved.Points.empty());  // NOLINT(bugprone-use-after-move)

  // Samples travel in vectors that reallocate.
  std::vector<Sample> queue;
  // Each push_back copies s, and vector growth moves the earlier elements, so every queued sample
  // is checked only after all five are in.
  for (int i = 0; i < 5; ++i) queue.push_back(s);
  for (const Sample& q : queue) expectAllFound(q, kN, 0, "queued");

  // After clear the index must not find old names, and it must accept a new one, giving a size of
  // 1.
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
  // at on an absent name throws out_of_range. Get returns a default instead.
  EXPECT_THROW(s.GetAll().at("os.c"), std::out_of_range);
}

// As the cases show, % matches a run of bytes without '.'. A run inside the pattern may be empty,
// while a trailing one needs at least one byte. The out-parameter receives the run of the last %.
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
    // The "unset" sentinel is compared only on a match, so a match must overwrite it even when the
    // run is empty.
    std::string sub = "unset";
    EXPECT_EQ(MatchMetricName(c.pattern, c.name, &sub), c.match) << c.pattern << " " << c.name;
    if (c.match) {
      EXPECT_EQ(sub, c.substring) << c.pattern << " " << c.name;
    }
  }
}

// GetMatches reports the captured Substring and the matching specimen. The test does not rely on
// their order, so it sorts by Substring before comparing. "os.disk.sda.util" fails the ".tput"
// tail.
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

  // With no matching point the result is empty.
  EXPECT_TRUE(makeSample({{"os.cpu.total_us", 4, kCumulativeType}}).GetMatches("os.disk.%.tput").empty());
}

// Each point becomes an Observation carrying the sample's Host 7 and Timestamp 1000, with 0 as its
// last field. The result is sorted by name because its order is not fixed.
TEST(Sample, GetObservationsCarryHostAndTime) {
  const Sample s = makeSample({{"os.a", 1.5, kGaugeType}, {"os.b", 2, kCountType}});
  auto obs = s.GetObservations();
  std::sort(obs.begin(), obs.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0], (Observation{7, "os.a", 1.5, kGaugeType, Ts(1000), 0}));
  EXPECT_EQ(obs[1], (Observation{7, "os.b", 2, kCountType, Ts(1000), 0}));
}

// Equal compares points only, so host and time are ignored.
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
  // Each case is checked in both directions. A comparison that walked only one side's points would
  // pass "extra point" from base's side.
  for (const auto& c : differing) {
    EXPECT_FALSE(base.Equal(c.other)) << c.what;
    EXPECT_FALSE(c.other.Equal(base)) << c.what;
  }

  // Values compare with ==, so a NaN point makes a sample unequal even to itself.
  const Sample withNan = makeSample({{"os.a", nan, kGaugeType}});
  EXPECT_FALSE(withNan.Equal(withNan));
  EXPECT_TRUE(Sample{}.Equal(Sample{}));
}

// An Observation splits into a specimen (name, value, type), a data point (value, time) and a key
// (host, name). Keys hash, so three inserted keys leave two distinct ones.
TEST(Observation, PartsAndJson) {
  const Observation o{42, "os.cpu.total_us", 2.5, kCumulativeType, Ts(1700000000), 3};
  EXPECT_EQ(o.GetSpecimen(), (Specimen{"os.cpu.total_us", 2.5, kCumulativeType}));
  EXPECT_EQ(o.GetDataPoint(), (DataPoint{2.5, Ts(1700000000)}));
  EXPECT_EQ(o.GetObservationKey(), (ObservationKey{42, "os.cpu.total_us"}));

  std::unordered_set<ObservationKey> keys = {o.GetObservationKey(), ObservationKey{42, "os.cpu.total_us"},
                                             ObservationKey{43, "os.cpu.total_us"}};
  EXPECT_EQ(keys.size(), 2u);

  // The JSON form holds only host, name, value and ts. The type and the last field come back as 0.
  const nlohmann::json j = o;
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"host": 42, "name": "os.cpu.total_us", "value": 2.5, "ts": 1700000000})"));
  const auto back = j.get<Observation>();
  EXPECT_EQ(back, (Observation{42, "os.cpu.total_us", 2.5, 0, Ts(1700000000), 0}));
}

// Maps built after others were destroyed or cleared reuse their storage on
// this thread; each case starts from an empty free list so the map under test
// gets the storage the case left behind.
class PointMapRecycling : public ::testing::Test {
 protected:
  // Emptying the list before and after each case keeps storage pooled by one test from reaching
  // another test on the same thread.
  void SetUp() override { PointMap::FreePooledOnThisThread(); }
  void TearDown() override { PointMap::FreePooledOnThisThread(); }

  // build returns by value. When the map is destroyed later, its storage goes to this thread's
  // free list.
  static PointMap build(int first, int count, double plus = 0) {
    PointMap m;
    for (int i = first; i < first + count; ++i) m.Set(longName(i), i + plus, kGaugeType);
    return m;
  }

  // m holds exactly longName(first .. first + count - 1), in that order, with
  // values i + plus; every other name of [0, 2 * kOld) is absent.
  static void expectExactly(const PointMap& m, int first, int count, double plus, const std::string& what) {
    ASSERT_EQ(m.size(), static_cast<size_t>(count)) << what;
    EXPECT_EQ(m.empty(), count == 0) << what;
    std::vector<std::string> names;
    // Iteration order must equal insertion order.
    for (const auto& [name, s] : m) names.push_back(name);
    std::vector<std::string> want;
    for (int i = first; i < first + count; ++i) want.push_back(longName(i));
    EXPECT_EQ(names, want) << what;
    // Scanning all of [0, 2 * kOld) covers every name the 40-name old map held, so a stale
    // recycled entry that still answers find, contains or at is caught.
    for (int i = 0; i < 2 * kOld; ++i) {
      const bool present = i >= first && i < first + count;
      EXPECT_EQ(m.contains(longName(i)), present) << what << " " << i;
      EXPECT_EQ(m.count(longName(i)), present ? 1u : 0u) << what << " " << i;
      if (present) {
        EXPECT_EQ(m.at(longName(i)).Value, i + plus) << what << " " << i;
      } else {
        EXPECT_EQ(m.find(longName(i)), m.end()) << what << " " << i;
        EXPECT_THROW(m.at(longName(i)), std::out_of_range) << what << " " << i;
      }
    }
  }

  static constexpr int kOld = 40;
};

// The old map holds 40 names with values i + 100. Each case either destroys it, leaving one pooled
// entry, and fills a new map, or clears it and refills it in place. Either way the map under test
// must show only its own names with values i.
TEST_F(PointMapRecycling, RebuiltMapSeesOnlyItsOwnNames) {
  enum class Fill { Set, Add, HintThenSet };
  struct Case {
    const char* what;
    bool clearInstead;  // clear the old map and refill it, rather than destroy it
    int first, count;   // the new map's names
    Fill fill;
  };
  const Case cases[] = {
      {"fewer names, some old ones at other positions", false, 3, 10, Fill::Set},
      {"fewer names by Add", false, 5, 7, Fill::Add},
      {"fewer names after a size hint", false, 1, 12, Fill::HintThenSet},
      {"more names than the old storage holds", false, 20, 50, Fill::Set},
      {"no names", false, 0, 0, Fill::Set},
      {"cleared and refilled", true, 2, 9, Fill::Set},
      {"cleared and refilled past the old size", true, 30, 45, Fill::Add},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty list, so the refill can only meet storage that this case left
    // behind.
    PointMap::FreePooledOnThisThread();
    std::optional<PointMap> old = build(0, kOld, 100);
    PointMap refill;
    // refill exists before old is reset, yet the list still holds exactly one entry afterwards, so
    // constructing an empty map took nothing from it.
    PointMap* fresh = &refill;
    if (c.clearInstead) {
      old->clear();
      fresh = &*old;
    } else {
      old.reset();
      ASSERT_EQ(PointMap::PooledOnThisThread(), 1u) << c.what;
    }
    // The size hint is applied to the map before it is filled.
    if (c.fill == Fill::HintThenSet) fresh->reserve(static_cast<size_t>(c.count));
    for (int i = c.first; i < c.first + c.count; ++i) {
      if (c.fill == Fill::Add) {
        // insert_or_assign stores value i, the same as Set does, so expectExactly checks both fill
        // kinds with plus 0.
        fresh->insert_or_assign(Specimen{longName(i), static_cast<double>(i), kCountType});
      } else {
        fresh->Set(longName(i), i, kGaugeType);
      }
    }
    expectExactly(*fresh, c.first, c.count, 0, c.what);
  }
}

// After an 8-name map is destroyed, the three short names in the new map must keep capacity from
// the old long-name buffers. Taking the pooled entry leaves the list at 0.
TEST_F(PointMapRecycling, RebuiltMapReusesNameBuffers) {
  { PointMap old = build(0, 8); }
  PointMap m;
  const char* shortNames[] = {"os.a", "os.b", "os.c"};
  for (const char* n : shortNames) m.Set(n, 1, kGaugeType);
  ASSERT_EQ(m.size(), 3u);
  // A name built afresh this short would sit in the string itself.
  for (const auto& [name, s] : m) EXPECT_GE(name.capacity(), longName(0).size()) << name;
  EXPECT_EQ(PointMap::PooledOnThisThread(), 0u);
}

TEST_F(PointMapRecycling, CopiesAndMovesOfRecycledMaps) {
  { PointMap old = build(0, kOld); }
  // The six names of a sit in storage that held 40, so spare specimens with names 0 to 39 lie past
  // its six. Copies, assignments and moves must carry only the six.
  PointMap a = build(5, 6);  // recycled, with spare specimens past its six
  ASSERT_EQ(PointMap::PooledOnThisThread(), 0u);

  PointMap copy = a;
  copy.Set(longName(5), 99, kGaugeType);
  // longName(70) lies outside every earlier map, so the copy must grow to 7 while a stays at
  // exactly 5..10.
  copy.Set(longName(70), 70, kGaugeType);
  expectExactly(a, 5, 6, 0, "original after its copy changed");
  EXPECT_EQ(copy.size(), 7u);
  EXPECT_EQ(copy.at(longName(5)).Value, 99);
  // Name 0 existed in the recycled storage, and the copy must not see it.
  EXPECT_FALSE(copy.contains(longName(0)));

  { PointMap other = build(0, kOld); }
  // assigned takes the storage of other, which held 40 names, before a is copy-assigned over it.
  PointMap assigned = build(10, 2);  // recycled from the one just destroyed
  assigned = a;
  expectExactly(assigned, 5, 6, 0, "copy-assigned over a recycled map");
  const PointMap& self = assigned;
  assigned = self;
  expectExactly(assigned, 5, 6, 0, "self-assigned");

  PointMap moved = std::move(a);
  expectExactly(moved, 5, 6, 0, "moved");
  // The moved-from map is empty and takes a new name.
  expectExactly(a, 0, 0, 0, "moved-from");  // NOLINT(bugprone-use-after-move)
  a.Set(longName(1), 1, kGaugeType);
  expectExactly(a, 1, 1, 0, "moved-from, refilled");

  PointMap moveAssigned = build(0, 3);
  const size_t pooled = PointMap::PooledOnThisThread();
  // The 3-name storage that moveAssigned gave up is the one extra pooled entry.
  moveAssigned = std::move(moved);
  // The storage it had goes back to the free list.
  EXPECT_EQ(PointMap::PooledOnThisThread(), pooled + 1);
  expectExactly(moveAssigned, 5, 6, 0, "move-assigned");
  expectExactly(moved, 0, 0, 0, "moved-from by assignment");  // NOLINT(bugprone-use-after-move)

  // Samples holding recycled maps travel in vectors that reallocate.
  Sample sample;
  sample.Points = copy;
  std::vector<Sample> queue;
  // Each Sample copy carries a recycled map, and reallocation moves the earlier copies. Every
  // element must still equal the source.
  for (int i = 0; i < 5; ++i) queue.push_back(sample);
  for (const Sample& q : queue) {
    EXPECT_EQ(q.GetNumMetrics(), 7u);
    EXPECT_TRUE(q.Equal(sample));
  }
}

TEST_F(PointMapRecycling, FreeListStaysBounded) {
  {
    std::vector<PointMap> many;
    // Destroying three times kMaxPooled maps leaves exactly kMaxPooled pooled, and the rest is
    // freed.
    for (size_t i = 0; i < 3 * PointMap::kMaxPooled; ++i) many.push_back(build(0, 4));
  }
  EXPECT_EQ(PointMap::PooledOnThisThread(), PointMap::kMaxPooled);

  PointMap::FreePooledOnThisThread();
  EXPECT_EQ(PointMap::PooledOnThisThread(), 0u);
  // Maps without storage have nothing to give back.
  { PointMap empty, movedFrom = build(0, 2), target = std::move(movedFrom); }
  EXPECT_EQ(PointMap::PooledOnThisThread(), 1u);
  // Storage above the size cap is freed, not kept.
  size_t before = 0;
  {
    // This map needs more names than kMaxPooledCapacity. before is read after build, which may
    // already have taken the one pooled entry, so only what the destruction adds is measured.
    PointMap huge = build(0, static_cast<int>(PointMap::kMaxPooledCapacity) + 1);
    before = PointMap::PooledOnThisThread();
  }
  EXPECT_EQ(PointMap::PooledOnThisThread(), before);
}

}  // namespace
}  // namespace hb
