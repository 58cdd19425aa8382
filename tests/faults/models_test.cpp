/*
 * Checks the fault models and detectors against hand-worked numbers and recorded disk series.
 * Interval cases pin down inclusive bounds and NaN behaviour, and EwmaModel is updated point by
 * point with each output compared to the smoothing equations written out. The Optimizer is fed
 * simple series to show its warm-up, its coverage cut-off and its pick by square error.
 * StallDetector is checked for the size and first strings of its model grids, its silence while
 * warming up, and the seconds at which it reports faults over whole recorded series.
 * PileUpDetector is checked for how long concurrency must stay high before it fires.
 */
#include "faults/detectors.hpp"
#include "faults/models.hpp"
#include "faults/series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hb::faults {
namespace {

using testing::LoadSeries;
using testing::SeriesPoint;

// Bounds of NaN make every comparison false, so such an interval neither contains a value nor lies
// above or below it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(IntervalTest, BoundsAndText) {
  struct Case {
    double lower, upper, x;
    bool contains, above, below;
  };
  // Both ends count as inside: 1 and 3 are contained in (1, 3) despite the parentheses String
  // prints. Above means x is beyond the upper bound, Below that x is under the lower one.
  const Case cases[] = {
      {1, 3, 2, true, false, false},  {1, 3, 1, true, false, false},   {1, 3, 3, true, false, false},
      {1, 3, 3.5, false, true, false}, {1, 3, 0.5, false, false, true}, {kNaN, kNaN, 2, false, false, false},
  };
  for (const auto& c : cases) {
    const Interval i(c.lower, c.upper);
    EXPECT_EQ(i.Contains(c.x), c.contains) << i.String() << " " << c.x;
    EXPECT_EQ(i.Above(c.x), c.above) << i.String() << " " << c.x;
    EXPECT_EQ(i.Below(c.x), c.below) << i.String() << " " << c.x;
  }
  // String prints both bounds with six decimals, as printf's %f does.
  EXPECT_EQ(Interval(-1.5, 2).String(), "(-1.500000, 2.000000)");
}

// The first three updates of a model on the healthy disk's throughput, against
// the smoothing equations written out.
TEST(EwmaModelTest, FirstUpdatesOnRecordedSeries) {
  const auto series = LoadSeries("healthy.txt");
  // The values come from the fixture, so every expectation below is computed from them rather than
  // written as a constant.
  const double x1 = series[0].throughput, x2 = series[1].throughput, x3 = series[2].throughput;
  const double a = 0.2, b = 0.1, decay = 0.05, mult = 3;
  EwmaModel m(a, b, decay, mult);

  // One point gives a level but no error yet: the square error and the interval's bounds are NaN,
  // and coverage is 0.
  m.Update(x1);
  EXPECT_EQ(m.Mean(), x1);
  EXPECT_TRUE(std::isnan(m.SquareError()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Lower()));
  EXPECT_EQ(m.Coverage(), 0);

  m.Update(x2);
  // The second update smooths x2 into the first level x1 with weight a, and the trend starts as b
  // times how far x2 still lies from the new level.
  const double level2 = a * x2 + (1 - a) * x1;
  const double trend2 = (x2 - level2) * b;
  // The first error compares x2 with the prediction x1, which is level x1 with no trend yet. It
  // seeds both the below and the above half, so SquareError, their sum, is twice it.
  const double err2 = (x1 - x2) * (x1 - x2);
  EXPECT_DOUBLE_EQ(m.Mean(), level2);
  EXPECT_DOUBLE_EQ(m.SquareError(), 2 * err2);
  EXPECT_EQ(m.Coverage(), 0);  // nothing to predict with yet
  const double p2 = level2 + trend2;
  // The half-width is the square root of the error rounded up to a whole number, times mult, and
  // the bounds are then floored and ceiled outward.
  const double sd2 = std::ceil(std::sqrt(err2));
  EXPECT_DOUBLE_EQ(m.PredictionInterval().Lower(), std::floor(p2 - sd2 * mult));
  EXPECT_DOUBLE_EQ(m.PredictionInterval().Upper(), std::ceil(p2 + sd2 * mult));

  // Whether x3 falls inside must be taken before the update, which replaces the interval.
  const bool inside = std::floor(p2 - sd2 * mult) <= x3 && x3 <= std::ceil(p2 + sd2 * mult);
  m.Update(x3);
  // From the third point on, the level is smoothed toward the full prediction p2 = level2 +
  // trend2, and the trend toward the change in level.
  const double level3 = a * x3 + (1 - a) * p2;
  const double trend3 = b * (level3 - level2) + (1 - b) * trend2;
  const double e3 = (p2 - x3) * (p2 - x3);
  // Only the side that x3 missed on moves. A point above p2 decays the above error toward e3 with
  // weight decay, otherwise the below error moves, and the other side keeps err2.
  const double below3 = x3 > p2 ? err2 : decay * e3 + (1 - decay) * err2;
  const double above3 = x3 > p2 ? decay * e3 + (1 - decay) * err2 : err2;
  EXPECT_DOUBLE_EQ(m.Mean(), level3);
  EXPECT_DOUBLE_EQ(m.SquareError(), below3 + above3);
  // Coverage is smoothed with weight a starting from 0, so one point inside gives exactly a.
  EXPECT_DOUBLE_EQ(m.Coverage(), inside ? a : 0);
  const double p3 = level3 + trend3;
  // The interval can be lopsided: the lower bound uses the below error and the upper bound the
  // above error.
  EXPECT_DOUBLE_EQ(m.PredictionInterval().Lower(), std::floor(p3 - std::ceil(std::sqrt(below3)) * mult));
  EXPECT_DOUBLE_EQ(m.PredictionInterval().Upper(), std::ceil(p3 + std::ceil(std::sqrt(above3)) * mult));
}

// With a constant input every prediction error is 0, so both error halves stay 0 and the interval
// collapses to [7, 7]. Coverage counts the eight inside points from the third on, smoothed with a
// = 0.1: 1 − 0.9^8 ≈ 0.5695, the c in the string.
TEST(EwmaModelTest, ConstantSeriesShrinksIntervalToTheLevel) {
  EwmaModel m(0.1, 0, 0.1, 4);
  for (int i = 0; i < 10; ++i) m.Update(7);
  EXPECT_EQ(m.SquareError(), 0);
  EXPECT_EQ(m.PredictionInterval().Lower(), 7);
  EXPECT_EQ(m.PredictionInterval().Upper(), 7);
  EXPECT_TRUE(m.PredictionInterval().Contains(7));
  EXPECT_TRUE(m.PredictionInterval().Above(7.5));
  EXPECT_GT(m.Coverage(), 0);  // the third and later points were inside
  EXPECT_EQ(m.String(), "(a=0.1000, b=0.0000, m=4.0000){l=7.0000 t=0.0000 e=(0.0000, 0.0000) c=0.5695}");
}

// Two models that differ only in the multiplier see the same errors, so their square errors tie
// and only the width of their intervals differs.
std::vector<std::unique_ptr<Model>> twins() {
  std::vector<std::unique_ptr<Model>> models;
  models.push_back(std::make_unique<EwmaModel>(0.1, 0, 0.1, 3));
  models.push_back(std::make_unique<EwmaModel>(0.1, 0, 0.1, 5));  // same errors, wider
  return models;
}

TEST(OptimizerTest, WarmsUpForThirtyObservations) {
  // A coverage threshold of 0 lets any model qualify, so only warm-up can block selection.
  Optimizer o(0, twins());
  for (int i = 0; i < 30; ++i) o.Update(5);
  // Select returns a model and an error. After 30 updates there is no model and the error reports
  // warm-up.
  auto [none, err] = o.Select();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.Text(), "optimizer: warming up");
  // The 31st update ends warm-up.
  o.Update(5);
  auto [model, ok] = o.Select();
  // ok is an error value that tests false when there is no error.
  EXPECT_FALSE(ok) << ok.Text();
  // Equal square errors: the earlier model of the list.
  EXPECT_EQ(model, o.Models()[0].get());
}

TEST(OptimizerTest, NoModelCoveringEnoughIsUnsuitable) {
  // Alternating 5 and 50 makes the predictions miss by far, so neither twin's coverage reaches
  // 0.99.
  Optimizer o(0.99, twins());
  for (int i = 0; i < 40; ++i) o.Update(i % 2 == 0 ? 5 : 50);
  EXPECT_EQ(o.Select().second.Text(), "optimizer: all models unsuitable");
}

TEST(OptimizerTest, PicksTheSmallestSquareError) {
  std::vector<std::unique_ptr<Model>> models;
  models.push_back(std::make_unique<EwmaModel>(0.01, 0, 0.1, 8));  // slow to follow the jump
  models.push_back(std::make_unique<EwmaModel>(0.9, 0, 0.1, 8));
  Optimizer o(0, std::move(models));
  // The series steps from 10 to 20 at the 20th point. The 0.9 model follows within a few points
  // while the 0.01 model barely moves, so the 0.01 model's errors stay large.
  for (int i = 0; i < 40; ++i) o.Update(i < 20 ? 10 : 20);
  EXPECT_EQ(o.Select().first, o.Models()[1].get());
}

TEST(StallDetectorTest, GridOfBothConfigurations) {
  // The disk configuration builds 40 models each for throughput and concurrency. Index 4 already
  // has the last multiplier with the first alpha, so the multiplier varies fastest. The strings
  // fit a factor of 1.25 per step: 3 × 1.25^4 ≈ 7.3242, and likewise 2.1 → 5.127 and 0.01 → 0.0244
  // in the 25-model default grid.
  const StallDetector disk(DiskStallConfig());
  const auto& d = disk.ThroughputOptimizer().Models();
  ASSERT_EQ(d.size(), 40u);
  EXPECT_EQ(disk.ConcurrencyOptimizer().Models().size(), 40u);
  EXPECT_EQ(d.front()->String().substr(0, 32), "(a=0.0002, b=0.0009, m=3.0000){l");
  EXPECT_EQ(d[4]->String().substr(0, 32), "(a=0.0002, b=0.0009, m=7.3242){l");
  EXPECT_EQ(d.back()->String().substr(0, 32), "(a=0.0010, b=0.0009, m=7.3242){l");
  // A default-constructed detector builds the general grid.
  const StallDetector general;
  const auto& g = general.ThroughputOptimizer().Models();
  ASSERT_EQ(g.size(), 25u);
  EXPECT_EQ(g.front()->String().substr(0, 32), "(a=0.0100, b=0.0000, m=2.1000){l");
  EXPECT_EQ(g.back()->String().substr(0, 32), "(a=0.0244, b=0.0000, m=5.1270){l");
}

TEST(StallDetectorTest, SilentWhileWarmingUp) {
  StallDetector s(DiskStallConfig());
  // Thirty steady points at throughput 20000 and concurrency 20 come first, then a stall-like
  // point with throughput 0 and 1000 in flight. None of them may raise a fault.
  for (int i = 0; i < 31; ++i) {
    EXPECT_FALSE(s.Update(i == 30 ? 0 : 20000, i == 30 ? 1000 : 20).has_value());
    // After the 30th point the optimizer still reports warm-up.
    if (i == 29) {
      EXPECT_EQ(s.Means().second.Text(), "optimizer: warming up");
    }
  }
  // Warm-up is over after 31 points, yet no model qualifies for selection.
  EXPECT_EQ(s.PredictionIntervals().second.Text(), "optimizer: all models unsuitable");
}

// Seconds at which the detector reported a fault over a whole series.
std::vector<size_t> faultSeconds(const std::vector<SeriesPoint>& series, double concurrencyScale,
                                 std::vector<Fault>* faults = nullptr) {
  // A fresh detector is built per call, so each series is judged from its start. Concurrency is
  // scaled before it reaches the detector.
  StallDetector s(DiskStallConfig());
  std::vector<size_t> out;
  for (size_t i = 0; i < series.size(); ++i) {
    auto f = s.Update(series[i].throughput, series[i].concurrency * concurrencyScale);
    if (!f) continue;
    out.push_back(i);
    if (faults) faults->push_back(*f);
  }
  // Silence must come from judging the series, not from models that never
  // got trusted.
  EXPECT_FALSE(s.Means().second) << s.Means().second.Text();
  return out;
}

TEST(StallDetectorTest, RecordedSeries) {
  struct Case {
    const char* file;
    double concurrencyScale;
    bool stalls;
  };
  const Case cases[] = {
      {"healthy.txt", 1, false},
      {"noisy.txt", 1, false},
      {"stall.txt", 1, true},
      // The same stall on a disk that normally has few I/Os in flight (a mean
      // below 12): too light a load to call a stall.
      {"stall.txt", 0.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " x" + std::to_string(c.concurrencyScale));
    std::vector<Fault> faults;
    const auto seconds = faultSeconds(LoadSeries(c.file), c.concurrencyScale, &faults);
    if (!c.stalls) {
      // gtest evaluates the streamed message only when the check fails, so front() is read only
      // from a non-empty vector.
      EXPECT_TRUE(seconds.empty()) << "first fault at second " << seconds.front();
      continue;
    }
    // One fault: consecutive faulty seconds from the stall's first second on,
    // none outside the stall.
    ASSERT_FALSE(seconds.empty());
    // Faults must start at kStallStart, run without a gap, and end before the stall's last second
    // has passed.
    EXPECT_EQ(seconds.front(), testing::kStallStart);
    for (size_t i = 0; i < seconds.size(); ++i) EXPECT_EQ(seconds[i], testing::kStallStart + i);
    EXPECT_LT(seconds.back(), testing::kStallStart + testing::kStallSeconds);
    // Each fault names the stall detector and has severity of at least 6. Its diagnostics start
    // with the throughput part, include the models' part and do not end in a closing brace.
    for (const auto& f : faults) {
      EXPECT_EQ(f.Detector, "stall");
      EXPECT_GE(f.Severity, 6);
      EXPECT_EQ(f.Diagnostics.substr(0, 4), "{t: ");
      EXPECT_NE(f.Diagnostics.find("} ms{t: [(a="), std::string::npos) << f.Diagnostics;
      EXPECT_NE(f.Diagnostics.back(), '}');
    }
  }
}

// A fault needs 60 consecutive seconds of high concurrency: 59 updates at 150 are silent and the
// 60th fires with severity 15. While concurrency stays high the detector keeps firing, so 200
// fires at once. A value of 99 ends the run, and 100 counts as high again, so another 60 seconds
// are needed.
TEST(PileUpDetectorTest, SustainedHighConcurrency) {
  PileUpDetector p;
  for (int i = 1; i < 60; ++i) ASSERT_FALSE(p.Update(0, 150).has_value()) << i;
  auto f = p.Update(0, 150);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Severity, 15);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 150.000000}");
  EXPECT_TRUE(p.Update(0, 200).has_value());
  EXPECT_FALSE(p.Update(0, 99).has_value());
  for (int i = 1; i < 60; ++i) ASSERT_FALSE(p.Update(0, 100).has_value()) << i;
  EXPECT_TRUE(p.Update(0, 100).has_value());
}

}  // namespace
}  // namespace hb::faults
