// Exponentially weighted moving averages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace hb {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
  virtual void Set(double value) = 0;
};

// Average over about 30 values (decay 2/31), without warm-up: the first value
// is taken as it is. An average that lands on exactly 0 restarts likewise.
class SimpleEWMA final : public MovingAverage {
 public:
  static constexpr double kAge = 30;

  void Add(double value) override;
  double Value() const override { return value_; }
  void Set(double value) override { value_ = value; }

 private:
  double value_ = 0;
};

// Average with a chosen decay that reads 0 until it has seen kWarmup values;
// the 11th value blends into their plain mean.
class VariableEWMA final : public MovingAverage {
 public:
  static constexpr uint8_t kWarmup = 10;

  explicit VariableEWMA(double decay) : decay_(decay) {}

  void Add(double value) override;
  double Value() const override { return count_ > kWarmup ? value_ : 0; }
  // Sets the average and ends the warm-up.
  void Set(double value) override;

 private:
  double decay_;
  double value_ = 0;  // during warm-up: the running sum
  uint8_t count_ = 0;
};

// A SimpleEWMA when age is not given or is exactly 30, else a VariableEWMA of
// decay 2/(age+1).
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = {});

}  // namespace hb
