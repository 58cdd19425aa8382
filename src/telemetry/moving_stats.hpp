// MovingStats: running mean and spread of a series, from two moving averages
// of the same kind (of the values and of their squares).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "telemetry/ewma.hpp"

namespace hb {

class MovingStatser {
 public:
  virtual ~MovingStatser() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
  virtual double Variance() const = 0;
  virtual double Stddev() const = 0;
  virtual double Zscore(double value) const = 0;
  virtual double Dispersion() const = 0;
  virtual double MinLikely(double k) const = 0;
  virtual double MaxLikely(double k) const = 0;
};

// Makes a moving average; called with no age. NewMovingAverage fits.
using MovingAverageFactory = std::function<std::unique_ptr<MovingAverage>(std::optional<double>)>;

// Rounding can make the variance slightly negative; the deviation is then NaN
// and the operations pass it through rather than hiding it.
class MovingStats final : public MovingStatser {
 public:
  MovingStats(std::unique_ptr<MovingAverage> avg, std::unique_ptr<MovingAverage> square);

  void Add(double value) override;
  double Value() const override;
  double Variance() const override;
  double Stddev() const override;
  // (value - mean) / Stddev, or 0 when Stddev is exactly 0.
  double Zscore(double value) const override;
  // Variance / mean, or 0 when the mean is exactly 0.
  double Dispersion() const override;
  double MinLikely(double k) const override;
  double MaxLikely(double k) const override;

 private:
  std::unique_ptr<MovingAverage> avg_;
  std::unique_ptr<MovingAverage> square_;
};

std::unique_ptr<MovingStatser> NewMovingStats(const MovingAverageFactory& factory = NewMovingAverage);

}  // namespace hb
