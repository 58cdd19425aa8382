/*
 * Runs the event detectors on every sample and posts the events they raise. DetectEvents passes
 * each sample through three detectors, then forwards it, so metrics the detectors add travel on.
 * Raised events go on a small bounded queue. SendEvents drains that queue, spawning one post per
 * event and counting them in a shared InFlight. Shutdown runs in order: input closes, DetectEvents
 * closes the events queue, SendEvents waits for every post and closes senderDone, and DetectEvents
 * returns once that receive completes.
 */
#include "events/pipeline.hpp"

#include "api/client.hpp"
#include "api/services.hpp"
#include "faults/disk_stall.hpp"
#include "log/log.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

namespace hb::events {

namespace {

// Counts the posts in flight; the sender waits for the last one at the end.
struct InFlight {
  // Raised by SendEvents before each spawn and lowered by PostTracked when the post ends.
  int count = 0;
  Signal idle;

  void Done() {
    // Count can drop to zero mid-run between events, so idle may be closed early.
    if (--count == 0) idle.Close();
  }
  asio::awaitable<void> WaitIdle() {
    if (count == 0) co_return;
    // A fresh signal replaces any closed earlier, so only the final drain to zero ends the wait.
    idle = Signal();
    co_await idle.Wait();
  }
};

asio::awaitable<void> PostTracked(std::shared_ptr<api::Client> client, api::Event event,
                                  std::shared_ptr<status::State> state, std::shared_ptr<InFlight> inFlight) {
  co_await SendEventToApi(std::move(client), std::move(event), std::move(state));
  // SendEventToApi turns std::exception throws into errors, so Done runs after those too.
  inFlight->Done();
}

// Takes events off the queue until it is closed, each posted on a task of
// its own without limit, then waits for every post and closes `done`.
asio::awaitable<void> SendEvents(std::shared_ptr<api::Client> client, Queue<api::Event> events, Queue<int> done) {
  const auto ex = co_await asio::this_coro::executor;
  // One status state is shared by every post.
  std::shared_ptr<status::State> state = status::Start("sendEventToApi");
  auto inFlight = std::make_shared<InFlight>();
  for (;;) {
    std::optional<api::Event> event = co_await events.Receive();
    if (!event) break;
    ++inFlight->count;
    Spawn(ex, PostTracked(client, std::move(*event), state, inFlight), "sendEventToApi");
  }
  // Reached only after the events queue is closed, so count can no longer rise.
  co_await inFlight->WaitIdle();
  state->Exit();
  done.Close();
}

}  // namespace

asio::awaitable<void> SendEventToApi(std::shared_ptr<api::Client> client, api::Event event,
                                     std::shared_ptr<status::State> state) {
  Error err;
  try {
    api::Reply reply = co_await client->Events.Create(event);
    err = reply.err;
  } catch (const std::exception& e) {
    // A post that throws is a failed post; the sender must still count it.
    err = Error(e.what());
  }
  // The shared state reflects whichever post finished last.
  state->CondOk(!err);
  if (err) {
    log::Warnln("could not send event", event.UUID, "to API:", err);
  } else {
    log::Println("event", event.UUID, "sent to API");
  }
}

asio::awaitable<void> DetectEvents(Queue<api::Event> recordedFaults, Queue<Sample> in,
                                   Queue<Sample> out, std::shared_ptr<status::State> state, DetectOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // Capacity kEventsCapacity; detectors wait when it is full.
  Queue<api::Event> events(kEventsCapacity);
  DiskFullDetector diskFull(options.hostId, options.diskFullThresholdWarn, options.diskFullThresholdCrit,
                            options.duplicateEventDelay, events, options.now);
  HighSwapRateDetector swapRate(events, options.now);
  faults::DiskStallDetector stall(options.hostId, options.disableDiskFaultDetection, recordedFaults, events);
  Queue<int> senderDone(1);
  Spawn(ex, SendEvents(options.api, events, senderDone), "sendEvents");

  for (;;) {
    std::optional<Sample> sample = co_await in.Receive();
    if (!sample) break;
    // The order matters only in that every detector sees the sample before it is forwarded.
    co_await diskFull.Detect(*sample);
    co_await swapRate.Detect(*sample);
    co_await stall.Detect(*sample);
    co_await out.Send(std::move(*sample));
    if (state) state->Ok();
  }
  // Closing makes SendEvents' Receive end its loop; the receive below waits until the sender has
  // closed senderDone.
  events.Close();
  co_await senderDone.Receive();
}

}  // namespace hb::events
