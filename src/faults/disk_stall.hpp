// The disk stall detector: on every sample, derives each disk's throughput
// and average number of I/Os in progress, adds the latter to the sample and
// feeds both to the disk's fault detector. A fault that begins goes to the
// fault tracker, which writes it as a fault file; one that ends goes to the
// API as a "Disk Device Stall" event.
#pragma once

#include "api/records.hpp"
#include "faults/fault_detector.hpp"
#include "runtime/queue.hpp"
#include "telemetry/deriver.hpp"
#include "telemetry/sample.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace hb::faults {

class DiskStallDetector {
 public:
  DiskStallDetector(uint64_t hostId, bool disableFaultDetection, Queue<api::Event> recordedFaults,
                    Queue<api::Event> events);
  // May add metrics to the sample and put faults on the two queues.
  asio::awaitable<void> Detect(Sample& sample);

 private:
  // The event fields every stall carries, whichever way it goes.
  void decorate(api::Event& e, const std::string& device, const std::string& metric) const;

  uint64_t hostId_;
  bool disableFaultDetection_;
  std::map<std::string, FaultDetector> faultDetector_;
  std::map<std::string, Deriver> throughputDeriver_;
  std::map<std::string, Deriver> ioTimeDeriver_;
  std::map<std::string, Deriver> ioTimeWeightedDeriver_;
  Queue<api::Event> recordedFaults_;
  Queue<api::Event> events_;
};

}  // namespace hb::faults
