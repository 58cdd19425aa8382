/*
 * For each device with a throughput metric and both I/O-time counters, derives per-device rates,
 * turns them into an average concurrency, and adds that to the sample as a gauge. Unless detection
 * is disabled, the pair goes to a per-device FaultDetector. Faults it reports as begun are
 * forwarded to the tracker queue. Faults it reports as ended go to the events queue with JSON
 * metadata, and their count is added as a metric.
 */
#include "faults/disk_stall.hpp"

#include "api/json.hpp"
#include "log/log.hpp"

#include <utility>
#include <vector>

namespace hb::faults {

DiskStallDetector::DiskStallDetector(uint64_t hostId, bool disableFaultDetection, Queue<api::Event> recordedFaults,
                                     Queue<api::Event> events)
    : hostId_(hostId),
      disableFaultDetection_(disableFaultDetection),
      recordedFaults_(std::move(recordedFaults)),
      events_(std::move(events)) {}

// Duration and Score are read from the event, so they must already be set when decorate runs.
void DiskStallDetector::decorate(api::Event& e, const std::string& device, const std::string& metric) const {
  e.Host = hostId_;
  e.Type = "Disk Device Stall";
  e.Metric = metric;
  e.Level = "warn";
  e.Message = log::Sprintf("Disk Stall - Device %s, Duration %f, Severity %f", device, e.Duration, e.Score);
}

asio::awaitable<void> DiskStallDetector::Detect(Sample& sample) {
  for (const auto& match : sample.GetMatches("os.disk.%.tput")) {
    const std::string device = match.Substring;
    const std::string metric = match.Match.Name;
    const std::string ioTimeName = "os.disk." + device + ".total_io_us";
    const std::string weightedName = "os.disk." + device + ".weighted_io_us";
    // Devices missing either counter get no detector, no derivers and no concurrency metric.
    if (!sample.Has(ioTimeName) || !sample.Has(weightedName)) continue;

    // Created on a device's first complete sample and registered once.
    auto found = faultDetector_.find(device);
    if (found == faultDetector_.end()) {
      found = faultDetector_.emplace(device, FaultDetector()).first;
      found->second.Register({"stall:disk"});
    }
    FaultDetector& detector = found->second;

    // operator[] creates each deriver on first use for the device.
    const double throughput = throughputDeriver_[device].Add(match.Match.Value, sample.Timestamp);
    const double io = ioTimeDeriver_[device].Add(sample.Get(ioTimeName).Value, sample.Timestamp);
    const double weighted = ioTimeWeightedDeriver_[device].Add(sample.Get(weightedName).Value, sample.Timestamp);
    // Weighted time over busy time. Example: weighted 3000 and io 1000 give 3; io of 0 gives 0 and
    // avoids the division.
    const double concurrency = io > 0 ? weighted / io : 0;
    const std::string concurrencyName = "os.disk." + device + ".avg_ios_in_progress";
    sample.Add(Specimen{concurrencyName, concurrency, kGaugeType});

    // The concurrency metric above is still added when detection is disabled.
    if (disableFaultDetection_) continue;

    if (detector.AddObservation(LittleObservation{throughput, concurrency, sample.Timestamp})) {
      log::Println("fault in progress");
      std::vector<api::Event> begun = detector.UnrecordedFaults();
      std::function<void(api::Event&)> toTracker = [this, device, metric](api::Event& e) {
        decorate(e, device, metric);
      };
      std::string destination = "tracker";
      co_await FaultDetector::ForwardFaults(std::move(begun), recordedFaults_, std::move(destination),
                                            std::move(toTracker));
    }

    // Built for every device on every sample, whether or not any fault ended.
    api::json::Json meta = {{"device", device}, {"metrics", std::vector<std::string>{concurrencyName}}};
    auto [metaText, metaErr] = api::json::Marshal(meta);
    if (metaErr) {
      log::Warnf("failed to encode fault metadata: %v", metaErr);
      // A failed encoding leaves Meta empty rather than dropping the events.
      metaText.clear();
    }

    std::vector<api::Event> ended = detector.EndedFaults();
    const size_t endedCount = ended.size();
    // metaText is copied into the closure so each forwarded event gets its own value.
    std::function<void(api::Event&)> toApi = [this, device, metric, metaText = metaText](api::Event& e) {
      decorate(e, device, metric);
      e.Meta = metaText;
    };
    std::string destination = "API";
    co_await FaultDetector::ForwardFaults(std::move(ended), events_, std::move(destination), std::move(toApi));

    if (endedCount > 0) {
      // Added only when at least one fault ended on this sample.
      sample.Add(Specimen{"os.disk." + device + ".harbinet_faults", static_cast<double>(endedCount), kCountType});
    }
  }
}

}  // namespace hb::faults
