#include "telemetry/ewma.hpp"

namespace hb {

namespace {
// The weight of the past is 1 minus the rounded decay (0.935483870967742), not
// the nearest double to 29/31: the two differ in the last bit, and so would
// every average.
constexpr double kSimpleDecay = 2.0 / (SimpleEWMA::kAge + 1);
constexpr double kSimpleKeep = 1 - kSimpleDecay;
}  // namespace

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kSimpleDecay + value_ * kSimpleKeep;
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmup) {
    value_ += value;
    ++count_;
    return;
  }
  if (count_ == kWarmup) {
    value_ /= kWarmup;
    ++count_;
  }
  value_ = value * decay_ + value_ * (1 - decay_);
}

void VariableEWMA::Set(double value) {
  value_ = value;
  if (count_ <= kWarmup) count_ = kWarmup + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == SimpleEWMA::kAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace hb
