#include "telemetry/ewma.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "telemetry/moving_stats.hpp"

namespace hb {
namespace {

TEST(SimpleEWMA, FirstValueThenFixedDecay) {
  SimpleEWMA e;
  e.Add(10);
  EXPECT_EQ(e.Value(), 10);
  e.Add(20);
  EXPECT_EQ(e.Value(), 10.645161290322582);  // exact: the last bit is part of the contract

  e.Set(0);  // an average of exactly 0 restarts from the next value
  e.Add(7);
  EXPECT_EQ(e.Value(), 7);
}

TEST(VariableEWMA, WarmsUpOverTenValues) {
  const double decay = 2.0 / 21;
  VariableEWMA e(decay);
  for (int i = 1; i <= 10; ++i) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << "after value " << i;
  }
  e.Add(100);
  const double eleventh = 5.5 * (1 - decay) + 100 * decay;  // mean of 1..10 blended
  EXPECT_DOUBLE_EQ(e.Value(), eleventh);
  e.Add(50);
  EXPECT_DOUBLE_EQ(e.Value(), eleventh * (1 - decay) + 50 * decay);
}

TEST(VariableEWMA, SetEndsWarmUp) {
  VariableEWMA e(0.5);
  e.Add(1000);
  e.Set(4);
  EXPECT_EQ(e.Value(), 4);
  e.Add(8);
  EXPECT_EQ(e.Value(), 6);
}

TEST(NewMovingAverage, ChoosesKindByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);

  // Age 20 gives decay 2/21; age 9.5 gives 2/10.5 (fractional ages allowed).
  for (double age : {20.0, 9.5}) {
    auto avg = NewMovingAverage(age);
    ASSERT_NE(dynamic_cast<VariableEWMA*>(avg.get()), nullptr) << age;
    avg->Set(10);
    avg->Add(20);
    const double decay = 2 / (age + 1);
    EXPECT_DOUBLE_EQ(avg->Value(), 10 * (1 - decay) + 20 * decay) << age;
  }
}

// The plain mean of everything added, so expected statistics are exact.
class MeanAverage : public MovingAverage {
 public:
  void Add(double v) override { sum_ += v, ++n_; }
  double Value() const override { return n_ == 0 ? 0 : sum_ / n_; }
  void Set(double v) override { sum_ = v, n_ = 1; }

 private:
  double sum_ = 0;
  int n_ = 0;
};

std::unique_ptr<MovingStatser> meanStats(const std::vector<double>& values) {
  auto s = NewMovingStats([](std::optional<double>) { return std::make_unique<MeanAverage>(); });
  for (double v : values) s->Add(v);
  return s;
}

TEST(MovingStats, Statistics) {
  auto s = meanStats({2, 4, 4, 4, 5, 5, 7, 9});  // mean 5, mean of squares 29
  EXPECT_DOUBLE_EQ(s->Value(), 5);
  EXPECT_DOUBLE_EQ(s->Variance(), 4);
  EXPECT_DOUBLE_EQ(s->Stddev(), 2);
  EXPECT_DOUBLE_EQ(s->Zscore(9), 2);
  EXPECT_DOUBLE_EQ(s->Zscore(1), -2);
  EXPECT_DOUBLE_EQ(s->Dispersion(), 0.8);
  EXPECT_DOUBLE_EQ(s->MinLikely(2), 1);
  EXPECT_DOUBLE_EQ(s->MaxLikely(1.5), 8);
}

TEST(MovingStats, ZeroGuardsAndNaN) {
  auto flat = meanStats({3, 3, 3});
  EXPECT_EQ(flat->Stddev(), 0);
  EXPECT_EQ(flat->Zscore(10), 0);

  auto centred = meanStats({-2, 2});
  EXPECT_EQ(centred->Value(), 0);
  EXPECT_EQ(centred->Dispersion(), 0);

  // A slightly negative variance gives NaN, which is passed on, not taken as 0.
  auto avg = std::make_unique<MeanAverage>();
  auto square = std::make_unique<MeanAverage>();
  avg->Set(3);
  square->Set(8.99);
  MovingStats negative(std::move(avg), std::move(square));
  EXPECT_LT(negative.Variance(), 0);
  EXPECT_TRUE(std::isnan(negative.Stddev()));
  EXPECT_TRUE(std::isnan(negative.Zscore(1)));
  EXPECT_TRUE(std::isnan(negative.MinLikely(2)));
  EXPECT_TRUE(std::isnan(negative.MaxLikely(2)));
}

TEST(MovingStats, FactoryCalledTwiceWithoutAge) {
  std::vector<std::optional<double>> ages;
  auto s = NewMovingStats([&ages](std::optional<double> age) {
    ages.push_back(age);
    return NewMovingAverage(age);
  });
  EXPECT_EQ(ages, (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));

  // With the default factory both averages are SimpleEWMAs: first value as is.
  auto d = NewMovingStats();
  d->Add(10);
  EXPECT_EQ(d->Value(), 10);
  EXPECT_EQ(d->Variance(), 0);
  d->Add(20);
  EXPECT_EQ(d->Value(), 10.645161290322582);
}

}  // namespace
}  // namespace hb
