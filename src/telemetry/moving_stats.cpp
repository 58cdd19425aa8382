/*
 * Derives mean, variance and deviation bounds from two moving averages fed side by side: one of
 * the values and one of their squares.
 */
#include "telemetry/moving_stats.hpp"

#include <cmath>
#include <stdexcept>

namespace hb {

MovingStats::MovingStats(std::unique_ptr<MovingAverage> avg, std::unique_ptr<MovingAverage> square)
    : avg_(std::move(avg)), square_(std::move(square)) {
  // Every method dereferences both averages, so null ones are refused here.
  if (!avg_ || !square_) throw std::invalid_argument("MovingStats: moving average missing");
}

void MovingStats::Add(double value) {
  avg_->Add(value);
  square_->Add(value * value);
}

double MovingStats::Value() const { return avg_->Value(); }

double MovingStats::Variance() const {
  const double m = avg_->Value();
  // Mean of squares minus square of mean: averages of 3 and 10 give 10 - 9 = 1.
  return square_->Value() - m * m;
}

double MovingStats::Stddev() const { return std::sqrt(Variance()); }

double MovingStats::Zscore(double value) const {
  const double sd = Stddev();
  if (sd == 0) return 0;
  return (value - avg_->Value()) / sd;
}

double MovingStats::Dispersion() const {
  const double m = avg_->Value();
  if (m == 0) return 0;
  return Variance() / m;
}

// k deviations below the mean: mean 5, Stddev 2 and k 3 give -1.
double MovingStats::MinLikely(double k) const { return avg_->Value() - Stddev() * k; }

double MovingStats::MaxLikely(double k) const { return avg_->Value() + Stddev() * k; }

std::unique_ptr<MovingStatser> NewMovingStats(const MovingAverageFactory& factory) {
  // Two separate factory calls, since the values and their squares each need their own state.
  return std::make_unique<MovingStats>(factory(std::nullopt), factory(std::nullopt));
}

}  // namespace hb
