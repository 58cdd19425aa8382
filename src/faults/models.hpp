// Building blocks of the adaptive fault detectors: a prediction interval, the
// exponentially smoothed level-and-trend model that learns a series and
// predicts where its next value should fall, and the optimizer that keeps a
// bank of such models and picks the one that currently fits best.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hb::faults {

class Interval {
 public:
  Interval() = default;
  Interval(double lower, double upper) : lower_(lower), upper_(upper) {}
  double Lower() const { return lower_; }
  double Upper() const { return upper_; }
  // With NaN bounds nothing is inside, above or below.
  bool Contains(double x) const { return lower_ <= x && x <= upper_; }
  bool Above(double x) const { return x > upper_; }
  bool Below(double x) const { return x < lower_; }
  // "(%f, %f)"
  std::string String() const;

 private:
  double lower_ = 0;
  double upper_ = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Smoothed share of observations that fell inside the prediction interval.
  virtual double Coverage() const = 0;
  virtual double Mean() const = 0;
  virtual Interval PredictionInterval() const = 0;
  virtual double SquareError() const = 0;
  virtual void Update(double x) = 0;
  virtual std::string String() const = 0;
};

// Holt's linear smoothing with separate error averages below and above the
// prediction, so a series that only ever spikes upwards keeps a tight lower
// bound.
class EwmaModel : public Model {
 public:
  EwmaModel(double alpha, double beta, double errorDecay, double multiplier);

  double Coverage() const override { return coverageProportion_; }
  double Mean() const override { return levelValue_; }
  // Standard deviations are rounded up to whole numbers before widening and
  // the bounds rounded outwards, so integer-valued series do not flap on
  // tiny changes of the error averages.
  Interval PredictionInterval() const override;
  double SquareError() const override { return errorValueBelow_ + errorValueAbove_; }
  void Update(double x) override;
  // "(a=…, b=…, m=…){l=… t=… e=(…, …) c=…}"
  std::string String() const override;

 private:
  double alpha_;
  double beta_;
  double errorDecay_;
  double levelValue_;
  double trendValue_;
  double errorValueBelow_;
  double errorValueAbove_;
  double coverageProportion_ = 0;
  double multiplier_;
};

class Optimizer {
 public:
  // Observations needed before any model is trusted.
  static constexpr int64_t kWarmUp = 30;

  Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models);

  void Update(double x);
  // The model with the smallest square error among those whose coverage
  // exceeds the threshold (the earlier one on a tie). Fails while warming up
  // and when no model qualifies.
  std::pair<const Model*, Error> Select() const;

  const std::vector<std::unique_ptr<Model>>& Models() const { return models_; }

 private:
  double coverageThreshold_;
  std::vector<std::unique_ptr<Model>> models_;
  int64_t observed_ = 0;
};

}  // namespace hb::faults
