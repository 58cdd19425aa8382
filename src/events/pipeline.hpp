// Event detection on the sample road: every sample whose metrics the
// detectors read passes through DetectEvents on its way to the aggregator
// sender. The detectors may add metrics to the sample and put events on a
// queue; a sender task posts each event to the service on a task of its own.
#pragma once

#include "api/records.hpp"
#include "events/detectors.hpp"
#include "runtime/queue.hpp"
#include "status/checkin.hpp"
#include "telemetry/sample.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace hb::api {
class Client;
}  // namespace hb::api

namespace hb::events {

inline constexpr std::size_t kEventsCapacity = 10;

struct DetectOptions {
  uint64_t hostId = 0;
  bool disableDiskFaultDetection = false;
  double diskFullThresholdWarn = 10;
  double diskFullThresholdCrit = 5;
  DelayFunc duplicateEventDelay = [] { return std::chrono::nanoseconds(std::chrono::hours(1)); };
  std::shared_ptr<api::Client> api;
  Clock now = Ts::Now;
};

// Runs the detectors on every sample of `in`, forwards it to `out` and
// reports OK on `state` (when given). Returns once `in` is closed and
// drained and every event raised has been posted.
asio::awaitable<void> DetectEvents(Queue<api::Event> recordedFaults, Queue<Sample> in, Queue<Sample> out,
                                   std::shared_ptr<status::State> state, DetectOptions options);

// Posts one event and reports the outcome on `state` ("sendEventToApi").
// A failed post is logged and the event dropped.
asio::awaitable<void> SendEventToApi(std::shared_ptr<api::Client> client, api::Event event,
                                     std::shared_ptr<status::State> state);

}  // namespace hb::events
