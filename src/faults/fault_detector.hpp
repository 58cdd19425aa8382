// The detectors watching one device, and the faults they raise: a fault
// begins with the first faulty observation of a detector, grows by a second
// with each further one, and ends with the first healthy one. Begun faults
// wait to be handed to the fault tracker, ended ones to be sent to the API.
#pragma once

#include "api/records.hpp"
#include "common/error.hpp"
#include "faults/detectors.hpp"
#include "runtime/queue.hpp"
#include "telemetry/sample.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hb::faults {

namespace asio = boost::asio;

class FaultDetector {
 public:
  // What ForwardFaults may spend on one list of events.
  static constexpr std::chrono::milliseconds kForwardBudget{500};

  // Replaces the registered detectors with the named ones; on the first
  // unknown name fails and keeps the earlier set.
  Error Register(const std::vector<std::string>& names);
  // "stall:disk", "stall" (or "stall:<anything else>") and "pile-up".
  static std::pair<std::unique_ptr<Detector>, Error> createDetector(const std::string& name);

  // Feeds every detector; true when any of them reported a fault.
  bool AddObservation(const LittleObservation& o);
  // The faults begun since the last call.
  std::vector<api::Event> UnrecordedFaults();
  // The faults ended since the last call.
  std::vector<api::Event> EndedFaults();

  // Decorates each event and offers it to the queue, waiting at most an
  // equal share of kForwardBudget per event, so a full queue holds up the
  // caller for no longer than that. Events that did not fit are logged and
  // lost; the result says whether all went. Sending on a closed queue is a
  // programming error (QueueClosedError), as for any send.
  static asio::awaitable<bool> ForwardFaults(std::vector<api::Event> events, Queue<api::Event> queue,
                                             std::string destination,
                                             std::function<void(api::Event&)> decorate);

  std::vector<std::string> Registered() const;

 private:
  std::map<std::string, std::unique_ptr<Detector>> detectors_;
  std::map<std::string, api::Event> ongoingFaults_;
  std::vector<api::Event> unrecordedFaults_;
  std::vector<api::Event> endedFaults_;
};

}  // namespace hb::faults
