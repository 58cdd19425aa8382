// Fault detectors over a stream of (throughput, concurrency) pairs taken once
// a second. The stall detector learns what both series normally look like and
// reports a fault when throughput falls below its predicted range while
// concurrency rises above its own, strongly enough; the pile-up detector
// reports concurrency that stays high for a minute.
#pragma once

#include "faults/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace hb::faults {

struct Fault {
  std::string Detector;  // the detector kind: "stall", "pile-up"
  int64_t Duration = 0;
  double Severity = 0;
  std::string Diagnostics;
};

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

struct StallConfig {
  double ErrorDecay = 0;
  double LevelFactorMin = 0;
  double LevelFactorMax = 0;
  double LevelFactorInc = 0;
  double MultFactorMin = 0;
  double MultFactorMax = 0;
  double MultFactorInc = 0;
  double TrendFactor = 0;
  double MinCoverage = 0;
  double MinSeverityThreshold = 0;
};

StallConfig DefaultStallConfig();
// Disks change slowly and are noisy: slower learning, wider intervals, no
// trend to speak of.
StallConfig DiskStallConfig();

class StallDetector : public Detector {
 public:
  explicit StallDetector(StallConfig config = DefaultStallConfig());

  // Anomalous observations are learned like any other, after the check.
  std::optional<Fault> Update(double throughput, double concurrency) override;
  // (concurrency mean, throughput mean) of the selected models.
  std::pair<std::pair<double, double>, Error> Means() const;
  // (concurrency interval, throughput interval) of the selected models.
  std::pair<std::pair<Interval, Interval>, Error> PredictionIntervals() const;

  const Optimizer& ThroughputOptimizer() const { return tputOptimizer_; }
  const Optimizer& ConcurrencyOptimizer() const { return concOptimizer_; }

 private:
  // Both selections, or the first failure.
  std::pair<std::pair<const Model*, const Model*>, Error> selectModels() const;

  Optimizer tputOptimizer_;
  Optimizer concOptimizer_;
  StallConfig config_;
};

class PileUpDetector : public Detector {
 public:
  static constexpr double kMinConcurrency = 100;
  static constexpr int64_t kMinSeconds = 60;

  std::optional<Fault> Update(double throughput, double concurrency) override;

 private:
  int64_t timeOverThreshold_ = 0;
};

}  // namespace hb::faults
