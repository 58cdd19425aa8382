/*
 * Detects disk stall and pile-up faults from per-second throughput and concurrency. StallDetector
 * builds one grid of EWMA models for each series and lets an Optimizer pick a model per series.
 * Each update checks the new pair against the selected models' prediction intervals before the
 * optimizers learn it. PileUpDetector only counts consecutive high-concurrency updates.
 */
#include "faults/detectors.hpp"

#include "log/format.hpp"

#include <cmath>

namespace hb::faults {

StallConfig DefaultStallConfig() {
  return StallConfig{
      .ErrorDecay = 0.03686635944700463,
      .LevelFactorMin = 0.01,
      .LevelFactorMax = 0.03,
      .LevelFactorInc = 1.25,
      .MultFactorMin = 2.1,
      .MultFactorMax = 6,
      .MultFactorInc = 1.25,
      .TrendFactor = 0,
      .MinCoverage = 0.8,
      .MinSeverityThreshold = 6,
  };
}

StallConfig DiskStallConfig() {
  return StallConfig{
      .ErrorDecay = 0.03686635944700463,
      .LevelFactorMin = 0.0002,
      .LevelFactorMax = 0.001,
      .LevelFactorInc = 1.25,
      .MultFactorMin = 3,
      .MultFactorMax = 8,
      .MultFactorInc = 1.25,
      .TrendFactor = 0.00089,
      .MinCoverage = 0.85,
      .MinSeverityThreshold = 6,
  };
}

namespace {

// One model per (level factor, multiplier) of the grid, level factors in the
// outer loop.
std::vector<std::unique_ptr<Model>> modelGrid(const StallConfig& c) {
  std::vector<std::unique_ptr<Model>> models;
  // Both bounds of the grid are exclusive. Default config: alpha 0.01, 0.0125, 0.015625, 0.0195,
  // 0.0244 (5) times mult 2.1 up to 5.13 (5) gives 25 models. Disk config: 8 alphas times 5 mults
  // gives 40.
  for (double alpha = c.LevelFactorMin; alpha < c.LevelFactorMax; alpha *= c.LevelFactorInc) {
    for (double mult = c.MultFactorMin; mult < c.MultFactorMax; mult *= c.MultFactorInc) {
      models.push_back(std::make_unique<EwmaModel>(alpha, c.TrendFactor, c.ErrorDecay, mult));
    }
  }
  return models;
}

}  // namespace

// Each optimizer gets a grid of its own.
StallDetector::StallDetector(StallConfig config)
    : tputOptimizer_(config.MinCoverage, modelGrid(config)),
      concOptimizer_(config.MinCoverage, modelGrid(config)),
      config_(config) {}

// The throughput selection is tried first, and the first error is returned.
std::pair<std::pair<const Model*, const Model*>, Error> StallDetector::selectModels() const {
  auto [tput, tputErr] = tputOptimizer_.Select();
  if (tputErr) return {{nullptr, nullptr}, tputErr};
  auto [conc, concErr] = concOptimizer_.Select();
  if (concErr) return {{nullptr, nullptr}, concErr};
  return {{tput, conc}, Error()};
}

std::pair<std::pair<double, double>, Error> StallDetector::Means() const {
  auto [models, err] = selectModels();
  if (err) return {{0, 0}, err};
  // The pair is reversed here: concurrency first, then throughput.
  return {{models.second->Mean(), models.first->Mean()}, Error()};
}

std::pair<std::pair<Interval, Interval>, Error> StallDetector::PredictionIntervals() const {
  auto [models, err] = selectModels();
  if (err) return {{}, err};
  return {{models.second->PredictionInterval(), models.first->PredictionInterval()}, Error()};
}

std::optional<Fault> StallDetector::Update(double t, double c) {
  std::optional<Fault> fault;
  auto [models, err] = selectModels();
  if (!err) {
    const Model& tput = *models.first;
    const Model& conc = *models.second;
    const Interval tputRange = tput.PredictionInterval();
    const Interval concRange = conc.PredictionInterval();
    // A light load with a blip of queued I/O is no stall, however unusual.
    if (tputRange.Below(t) && concRange.Above(c) && conc.Mean() >= 4 * config_.MultFactorMin) {
      // Deviations are measured in units of root square error. Example: throughput mean 100, root
      // error 10, t 60 gives 4; concurrency mean 10, root error 2, c 14 gives 2; total 6 meets the
      // threshold of 6.
      const double severity = std::abs(t - tput.Mean()) / std::sqrt(tput.SquareError()) +
                              std::abs(c - conc.Mean()) / std::sqrt(conc.SquareError());
      if (severity >= config_.MinSeverityThreshold) {
        fault = Fault{"stall", 0, severity,
                      log::Sprintf("{t: %f %v, c: %f %v} ms{t: [%v], c: [%v]", t, tputRange, c, concRange,
                                   tput.String(), conc.String())};
      }
    }
  }
  // Learning happens after the check, and also when selection failed, so the models warm up before
  // any can be selected.
  concOptimizer_.Update(c);
  tputOptimizer_.Update(t);
  return fault;
}

std::optional<Fault> PileUpDetector::Update(double, double c) {
  // Written with a negation so that NaN also resets the count.
  if (!(c >= kMinConcurrency)) {
    timeOverThreshold_ = 0;
    return std::nullopt;
  }
  ++timeOverThreshold_;
  if (timeOverThreshold_ < kMinSeconds) return std::nullopt;
  // Fires on every update from the 60th consecutive one on. Example: c = 150 gives severity 15.
  return Fault{"pile-up", 0, c / 10, log::Sprintf("%s {c: %f}", "pile-up", c)};
}

}  // namespace hb::faults
