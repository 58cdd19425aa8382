// The fault tracker. The recorder writes each fault the disk stall detector
// hands it as a fault file into a directory shared with the service's other
// agents on the host, so that they can gather data about it; the watcher
// picks up the other agents' fault files, acknowledges each fresh one once on
// the outbound queue and removes it a few seconds later. Both run as tasks of
// their own under the robust runner; the end of one also ends the other.
#pragma once

#include "api/records.hpp"
#include "runtime/queue.hpp"
#include "status/checkin.hpp"
#include "ticker/ticker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace hb::faults {

namespace asio = boost::asio;

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  // How long the watcher keeps another agent's file after first seeing it.
  static constexpr std::chrono::seconds kKeepSeen{5};

  std::string NotifyDir;
  // Faults and fault files older than this are not passed on.
  std::chrono::nanoseconds Interlude{std::chrono::minutes(2)};
  // Name of this agent's fault files, with one "%s" for the event's UUID.
  std::string FaultFileName;
  uint64_t Host = 0;
  // Files whose names contain it are this agent's own and left alone.
  std::string AgentName;
  // Other agents' files handled, with the tick at which each was first seen.
  // The watcher's alone.
  std::map<std::string, ticker::Tick> FaultsSeen;

  // Starts the recorder on the first subscriber's ticks and the inbound
  // queue, and the watcher on the second subscriber's ticks. The outbound
  // queue is only ever offered to: when full, its oldest notification makes
  // room, so the watcher never waits and every fresh file is acknowledged
  // once, whether or not anyone reads the queue.
  void Start(const asio::any_io_executor& ex, std::shared_ptr<ticker::Subscriber> first,
             std::shared_ptr<ticker::Subscriber> second, Queue<api::Event> inbound, Queue<api::Event> outbound);
  // Ends the watcher, and through it the recorder.
  void Stop();

  // Events the recorder has handled and ticks the watcher has handled, for
  // tests to wait on.
  int64_t RecorderPasses() const { return recorderPasses_; }
  int64_t WatcherPasses() const { return watcherPasses_; }

 private:
  static asio::awaitable<void> recordFaults(std::shared_ptr<Tracker> self, std::shared_ptr<ticker::Subscriber> first,
                                            std::shared_ptr<ticker::Subscriber> second, Queue<api::Event> inbound);
  static asio::awaitable<void> detectFaults(std::shared_ptr<Tracker> self, std::shared_ptr<ticker::Subscriber> first,
                                            std::shared_ptr<ticker::Subscriber> second, Queue<api::Event> outbound);
  asio::awaitable<void> recordFault(const api::Event& e, ticker::Tick now);
  asio::awaitable<void> watchOnce(ticker::Tick t, Queue<api::Event>& outbound, status::State& state);
  void acknowledge(api::Event e, const std::string& name, Queue<api::Event>& outbound);

  std::shared_ptr<ticker::Subscriber> subs_;
  int64_t recorderPasses_ = 0;
  int64_t watcherPasses_ = 0;
};

}  // namespace hb::faults
