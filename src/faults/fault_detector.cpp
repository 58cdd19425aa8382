/*
 * Turns detector verdicts for one device into fault events. AddObservation gives each observation
 * to every registered detector and keeps at most one open event per detector name in
 * ongoingFaults_. A newly begun fault is also queued in unrecordedFaults_, and a closing one moves
 * to endedFaults_. UnrecordedFaults and EndedFaults hand over those lists and empty them, and
 * ForwardFaults then offers such a list to a queue. With no detectors registered, observations
 * raise nothing.
 */
#include "faults/fault_detector.hpp"

#include "common/ids.hpp"
#include "log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace hb::faults {

using namespace boost::asio::experimental::awaitable_operators;

// The name splits at a colon only when it has exactly one: "stall:disk" gives kind "stall" and
// config "disk", while "a:b:c" stays whole as its kind and so is unknown.
std::pair<std::unique_ptr<Detector>, Error> FaultDetector::createDetector(const std::string& name) {
  std::string kind = name;
  std::string configName;
  if (auto colon = name.find(':');
      colon != std::string::npos && name.find(':', colon + 1) == std::string::npos) {
    kind = name.substr(0, colon);
    configName = name.substr(colon + 1);
  }
  if (kind == "stall") {
    return {std::make_unique<StallDetector>(configName == "disk" ? DiskStallConfig() : DefaultStallConfig()),
            Error()};
  }
  if (kind == "pile-up") return {std::make_unique<PileUpDetector>(), Error()};
  return {nullptr, Error(log::Sprintf("afd: unknown detector %q", name))};
}

Error FaultDetector::Register(const std::vector<std::string>& names) {
  // The new set is built apart and swapped in only at the end, so a failure leaves detectors_ as
  // it was; a duplicate name keeps one detector, the last one made.
  std::map<std::string, std::unique_ptr<Detector>> detectors;
  for (const auto& name : names) {
    auto [d, err] = createDetector(name);
    if (err) return err;
    detectors[name] = std::move(d);
  }
  detectors_ = std::move(detectors);
  return Error();
}

std::vector<std::string> FaultDetector::Registered() const {
  std::vector<std::string> names;
  for (const auto& [name, d] : detectors_) names.push_back(name);
  return names;
}

bool FaultDetector::AddObservation(const LittleObservation& o) {
  bool reported = false;
  for (auto& [name, detector] : detectors_) {
    auto fault = detector->Update(o.Throughput, o.Concurrency);
    auto ongoing = ongoingFaults_.find(name);
    if (fault) {
      reported = true;
      // An open fault only grows: its score becomes the worst severity seen so far, and its
      // duration counts the faulty observations.
      if (ongoing != ongoingFaults_.end()) {
        ongoing->second.Score = std::max(ongoing->second.Score, fault->Severity);
        ongoing->second.Duration += 1;
        continue;
      }
      api::Event e;
      e.Start = o.Timestamp.value;
      e.UUID = common::Rand();
      e.Duration = 1;
      e.Score = fault->Severity;
      e.Category = name;
      ongoingFaults_.emplace(name, e);
      // The copy in ongoingFaults_ keeps growing, while the one queued here holds the fault as it
      // began.
      unrecordedFaults_.push_back(std::move(e));
    } else if (ongoing != ongoingFaults_.end()) {
      endedFaults_.push_back(std::move(ongoing->second));
      ongoingFaults_.erase(ongoing);
    }
  }
  return reported;
}

std::vector<api::Event> FaultDetector::UnrecordedFaults() { return std::exchange(unrecordedFaults_, {}); }

std::vector<api::Event> FaultDetector::EndedFaults() { return std::exchange(endedFaults_, {}); }

asio::awaitable<bool> FaultDetector::ForwardFaults(std::vector<api::Event> events, Queue<api::Event> queue,
                                                   std::string destination,
                                                   std::function<void(api::Event&)> decorate) {
  if (events.empty()) co_return true;
  // Example: 4 events share 500 ms, so each one waits at most 125 ms for room in the queue.
  const auto share = std::chrono::nanoseconds(kForwardBudget) / static_cast<int64_t>(events.size());
  auto ex = co_await asio::this_coro::executor;
  bool all = true;
  for (auto& e : events) {
    decorate(e);
    asio::steady_timer timer(ex, share);
    // Each operand is made in a statement of its own: temporaries beside a
    // co_await are not safe with g++ 12.
    auto send = queue.Send(e);
    auto expire = timer.async_wait(asio::use_awaitable);
    auto sent = co_await (std::move(send) || std::move(expire));
    // Index 0 means the send finished first; otherwise the timer expired and this event is
    // dropped.
    if (sent.index() != 0) {
      log::Warnf("unable to send fault event %v to %s", e.UUID, destination);
      all = false;
    }
  }
  co_return all;
}

}  // namespace hb::faults
