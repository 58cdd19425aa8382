// The sample-driven detectors of simple conditions: a device running out of
// space, and heavy swapping. Each reads metrics the collectors already put in
// the sample and puts its events on the events queue, waiting while it is
// full.
#pragma once

#include "api/records.hpp"
#include "runtime/queue.hpp"
#include "telemetry/deriver.hpp"
#include "telemetry/moving_stats.hpp"
#include "telemetry/sample.hpp"
#include "telemetry/ts.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace hb::events {

namespace asio = boost::asio;

// The wall clock, replaceable so tests can play hours in an instant.
using Clock = std::function<Ts()>;
// The repeat delay of an ongoing condition, asked again on every use so a
// changed option applies at once.
using DelayFunc = std::function<std::chrono::nanoseconds()>;

inline constexpr const char* kPercentFreePattern = "os.disk.%.percent_free";

class DiskFullDetector {
 public:
  DiskFullDetector(uint64_t hostId, double thresholdWarn, double thresholdCrit, DelayFunc repeatDelay,
                   Queue<api::Event> events, Clock now = Ts::Now);

  // Compares every device's free-space percentage with the thresholds.
  asio::awaitable<void> Detect(Sample& sample);

 private:
  // The reports of one condition (warn or crit), by device.
  struct Reports {
    std::map<std::string, Ts> first;
    std::map<std::string, Ts> last;
  };
  asio::awaitable<void> Report(Reports& reports, bool critical, const std::string& device, const std::string& metric,
                               double percentFree, Ts now);
  // Forgets a condition last reported more than the delay ago.
  void Expunge(Reports& reports, const char* what, const std::string& device, Ts now,
               std::chrono::nanoseconds delay);

  uint64_t host_;
  Reports warn_;
  Reports crit_;
  double thresholdWarn_;
  double thresholdCrit_;
  DelayFunc repeatDelay_;
  Queue<api::Event> events_;
  Clock now_;
};

class HighSwapRateDetector {
 public:
  // Smoothed rates above this raise an event...
  static constexpr double kActivation = 100;
  // ...and only one, until the rate has calmed down below this (and above 0).
  static constexpr double kCalm = 10;

  explicit HighSwapRateDetector(Queue<api::Event> events, Clock now = Ts::Now);

  asio::awaitable<void> Detect(Sample& sample);

 private:
  Deriver in_;
  Deriver out_;
  std::unique_ptr<MovingStatser> inEwma_;
  std::unique_ptr<MovingStatser> outEwma_;
  bool active_ = false;
  Queue<api::Event> events_;
  Clock now_;
};

}  // namespace hb::events
