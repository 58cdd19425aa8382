/*
 * Turns metric samples into events. DiskFullDetector compares each device's percent-free reading
 * with a critical and a warning threshold. It keeps a Reports record for each severity, holding
 * the first and last report time per device, so repeats of an ongoing condition are throttled by
 * repeatDelay. When a device reads above the warning threshold, its records are dropped once the
 * delay has passed since the last report. HighSwapRateDetector smooths what in_ and out_ derive
 * from the swap counters and takes the larger of the two rates. It sends one event per activation
 * and rearms only when the rate falls below kCalm.
 */
#include "events/detectors.hpp"

#include "common/ids.hpp"
#include "log/log.hpp"
#include "telemetry/ewma.hpp"

#include <utility>

namespace hb::events {

namespace {

// Seconds from `from` to `to`, negative when the clock went back.
std::chrono::nanoseconds Elapsed(Ts from, Ts to) {
  // Subtracting as signed values keeps a backward clock from wrapping; a negative span is below
  // any delay, so no event is repeated.
  return std::chrono::seconds(static_cast<int64_t>(to.value) - static_cast<int64_t>(from.value));
}

}  // namespace

DiskFullDetector::DiskFullDetector(uint64_t hostId, double thresholdWarn, double thresholdCrit, DelayFunc repeatDelay,
                                   Queue<api::Event> events, Clock now)
    : host_(hostId),
      thresholdWarn_(thresholdWarn),
      thresholdCrit_(thresholdCrit),
      repeatDelay_(std::move(repeatDelay)),
      events_(std::move(events)),
      now_(std::move(now)) {}

asio::awaitable<void> DiskFullDetector::Detect(Sample& sample) {
  // A sample without a timestamp is stamped with the detector's clock.
  const Ts now = sample.Timestamp.value != 0 ? sample.Timestamp : now_();
  for (const SpecimenMatch& m : sample.GetMatches(kPercentFreePattern)) {
    const std::string& device = m.Substring;
    const double percentFree = m.Match.Value;
    // The critical test comes first, so crossed thresholds give only
    // critical events.
    if (percentFree < thresholdCrit_) {
      co_await Report(crit_, true, device, m.Match.Name, percentFree, now);
    } else if (percentFree < thresholdWarn_) {
      co_await Report(warn_, false, device, m.Match.Name, percentFree, now);
    } else {
      // The delay is read once, so both severities are expunged against the same value.
      const std::chrono::nanoseconds delay = repeatDelay_();
      Expunge(crit_, "critical", device, now, delay);
      Expunge(warn_, "warning", device, now, delay);
    }
  }
}

asio::awaitable<void> DiskFullDetector::Report(Reports& reports, bool critical, const std::string& device,
                                               const std::string& metric, double percentFree, Ts now) {
  if (auto last = reports.last.find(device); last != reports.last.end()) {
    // With a 300 s delay, last report at 1000 and now at 1200, nothing is sent; at 1300 the event
    // is sent again, last moves to 1300 and first stays.
    if (Elapsed(last->second, now) < repeatDelay_()) co_return;
    last->second = now;
    log::Printf(critical ? "%d re-issuing critical disk-full event for %s (started %d)"
                         : "%d re-issuing disk-full warn event for %s (started %d)",
                now.value, device, reports.first[device].value);
  } else {
    reports.first[device] = now;
    reports.last[device] = now;
    log::Printf(critical ? "%d new critical disk-full event for %s (started %d)"
                         : "%d new warn disk-full event for %s (started %d)",
                now.value, device, now.value);
  }
  api::Event event;
  event.Type = critical ? "Disk Device Full" : "Disk Device Almost Full";
  event.Level = critical ? "crit" : "warn";
  event.Start = now.value;
  event.UUID = common::Rand();
  event.Host = host_;
  event.Metric = metric;
  event.Message = log::Sprintf("%.1f percent space remaining", percentFree);
  // The UUID is copied because the event is moved into the queue.
  const std::string uuid = event.UUID;
  co_await events_.Send(std::move(event));
  log::Debugln(now.value, critical ? "critical event" : "warning event", uuid, "sent to channel for device", device);
}

void DiskFullDetector::Expunge(Reports& reports, const char* what, const std::string& device, Ts now,
                               std::chrono::nanoseconds delay) {
  auto last = reports.last.find(device);
  // The record survives until the gap exceeds the delay; at exactly the delay it stays.
  if (last == reports.last.end() || Elapsed(last->second, now) <= delay) return;
  log::Debugf("%d old disk-full %s event for %s (started %d, last reported %d) expunged due to timeout of %ds",
              now.value, what, device, reports.first[device].value, last->second.value,
              std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  // Dropping both times makes the next low reading a new event with a fresh start time.
  reports.last.erase(last);
  reports.first.erase(device);
}

HighSwapRateDetector::HighSwapRateDetector(Queue<api::Event> events, Clock now)
    : inEwma_(NewMovingStats()), outEwma_(NewMovingStats()), events_(std::move(events)), now_(std::move(now)) {}

asio::awaitable<void> HighSwapRateDetector::Detect(Sample& sample) {
  static constexpr const char* kIn = "os.mem.pages_swapped_in";
  static constexpr const char* kOut = "os.mem.pages_swapped_out";
  // Starting below zero lets any present counter's rate replace it.
  double rate = -1;
  const char* metric = "";
  if (sample.Has(kIn)) {
    inEwma_->Add(in_.Add(sample.Get(kIn).Value, sample.Timestamp));
    rate = inEwma_->Value();
    metric = kIn;
  }
  if (sample.Has(kOut)) {
    outEwma_->Add(out_.Add(sample.Get(kOut).Value, sample.Timestamp));
    // The larger smoothed rate decides, and its metric is named in the event; on a tie, swap-in is
    // kept.
    if (outEwma_->Value() > rate) {
      rate = outEwma_->Value();
      metric = kOut;
    }
  }
  // A smoothed rate of exactly 0 is an average that has not started: no calm.
  if (rate > 0 && rate < kCalm) active_ = false;
  // active_ limits each episode to one event until the rate falls below kCalm.
  if (rate <= kActivation || active_) co_return;
  active_ = true;
  api::Event event;
  event.Type = "High Swap Activity";
  event.Level = "crit";
  // The start time comes from the clock, not from the sample's timestamp.
  event.Start = now_().value;
  event.UUID = common::Rand();
  event.Host = sample.Host;
  event.Metric = metric;
  event.Message = log::Sprintf("%.0f pages/second", rate);
  const uint32_t start = event.Start;
  const std::string uuid = event.UUID;
  co_await events_.Send(std::move(event));
  log::Debugln(start, "event", uuid, "sent to channel");
}

}  // namespace hb::events
