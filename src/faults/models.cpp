/*
 * Implements the smoothing model and the model picker. EwmaModel uses NaN fields to mark what it
 * has not learnt yet: the first value sets the level, the second seeds the trend and both error
 * averages, and later values follow Holt's rule. Optimizer feeds every value to every model and,
 * once warm-up is over, picks the best qualified one.
 */
#include "faults/models.hpp"

#include "log/format.hpp"

#include <cmath>
#include <limits>

namespace hb::faults {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

std::string Interval::String() const { return log::Sprintf("(%f, %f)", lower_, upper_); }

EwmaModel::EwmaModel(double alpha, double beta, double errorDecay, double multiplier)
    : alpha_(alpha),
      beta_(beta),
      errorDecay_(errorDecay),
      levelValue_(kNaN),
      trendValue_(kNaN),
      errorValueBelow_(kNaN),
      errorValueAbove_(kNaN),
      multiplier_(multiplier) {}

Interval EwmaModel::PredictionInterval() const {
  const double p = levelValue_ + trendValue_;
  // Example: with level 10, trend 0, multiplier 3, below error 2.25 and above error 4, the square
  // roots 1.5 and 2 both round up to 2, giving (4, 16).
  return Interval(std::floor(p - std::ceil(std::sqrt(errorValueBelow_)) * multiplier_),
                  std::ceil(p + std::ceil(std::sqrt(errorValueAbove_)) * multiplier_));
}

void EwmaModel::Update(double x) {
  if (std::isnan(levelValue_)) {
    levelValue_ = x;
    return;
  }
  // The value is checked against the interval before it changes the model; on the second value the
  // interval is still NaN, so that value counts as outside.
  const double inside = PredictionInterval().Contains(x) ? 1 : 0;
  coverageProportion_ = alpha_ * inside + (1 - alpha_) * coverageProportion_;
  if (std::isnan(trendValue_)) {
    const double e = (levelValue_ - x) * (levelValue_ - x);
    errorValueBelow_ = e;
    errorValueAbove_ = e;
    const double level = alpha_ * x + (1 - alpha_) * levelValue_;
    // Example: with level 10, next value 14, alpha 0.5 and beta 0.2, both errors become 16, the
    // level becomes 12 and the trend 0.4.
    trendValue_ = beta_ != 0 ? (x - level) * beta_ : 0;
    levelValue_ = level;
    return;
  }
  const double p = levelValue_ + trendValue_;
  const double level = alpha_ * x + (1 - alpha_) * p;
  const double trend = beta_ * (level - levelValue_) + (1 - beta_) * trendValue_;
  const double e = (p - x) * (p - x);
  // A value equal to the prediction updates the below average.
  if (x > p) {
    errorValueAbove_ = errorDecay_ * e + (1 - errorDecay_) * errorValueAbove_;
  } else {
    errorValueBelow_ = errorDecay_ * e + (1 - errorDecay_) * errorValueBelow_;
  }
  levelValue_ = level;
  trendValue_ = trend;
}

std::string EwmaModel::String() const {
  return log::Sprintf("(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}", alpha_, beta_,
                      multiplier_, levelValue_, trendValue_, errorValueBelow_, errorValueAbove_,
                      coverageProportion_);
}

Optimizer::Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models)
    : coverageThreshold_(coverageThreshold), models_(std::move(models)) {}

void Optimizer::Update(double x) {
  for (auto& m : models_) m->Update(x);
  ++observed_;
}

std::pair<const Model*, Error> Optimizer::Select() const {
  // observed_ must exceed kWarmUp, so the 31st update is the first that allows a choice.
  if (observed_ <= kWarmUp) return {nullptr, Error("optimizer: warming up")};
  const Model* best = nullptr;
  for (const auto& m : models_) {
    // The test is written negated so that a NaN coverage is rejected too.
    if (!(m->Coverage() > coverageThreshold_)) continue;
    if (best == nullptr || m->SquareError() < best->SquareError()) best = m.get();
  }
  if (best == nullptr) return {nullptr, Error("optimizer: all models unsuitable")};
  return {best, Error()};
}

}  // namespace hb::faults
