/*
 * Tests DetectEvents, the coroutine that takes samples from an input queue, forwards each one to
 * an output queue, posts the events it raises to the API, and returns after the input queue is
 * closed and drained. Pipeline bundles the queues, the service fixture and a check-in state. The
 * feeding coroutines watch the service's request list and the sendEventToApi check-in entry to
 * learn each post's result.
 */
#include "events/pipeline.hpp"

#include "api/fake_service.hpp"
#include "events/helpers.hpp"
#include "runtime/task.hpp"
#include "status/checkin.hpp"
#include "support/captured_log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace hb::events {
namespace {

using api::testing::Fixture;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using namespace testing;

// The task's state in the check-in table, "" when it has none.
std::string CheckinState(const std::string& name) {
  for (const auto& t : status::Tasks()) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

struct Pipeline {
  Fixture api;
  // Both sample queues hold 400, so every sample fits before anything reads them; recordedFaults
  // holds 5.
  Queue<Sample> in{400};
  Queue<Sample> out{400};
  Queue<api::Event> recordedFaults{5};
  std::shared_ptr<status::State> state = status::Start("detectEvents.test");

  DetectOptions Options() {
    DetectOptions o;
    o.hostId = kHost;
    o.api = api.client;
    return o;
  }
  std::vector<Sample> Forwarded() {
    std::vector<Sample> all;
    while (auto s = out.TryReceive()) all.push_back(std::move(*s));
    return all;
  }
};

TEST(DetectEvents, SamplesWithoutDiskOrSwapMetricsPassUnchanged) {
  Pipeline p;
  std::vector<Sample> sent;
  for (uint32_t i = 0; i < 3; ++i) {
    Sample s{kHost + i, Ts(kT0 + i), {}};
    s.Add({"os.cpu.user_us", 100.0 + i, kCumulativeType});
    s.Add({"os.mem.bytes_free", 5e9, kGaugeType});
    s.Add({"os.disk.sda.read_us", 7, kCumulativeType});
    sent.push_back(s);
    ASSERT_TRUE(p.in.TrySend(std::move(s)));
  }
  // Closing the input before DetectEvents runs lets it drain the three samples and return, so
  // RunToCompletion ends.
  p.in.Close();
  RunToCompletion(DetectEvents(p.recordedFaults, p.in, p.out, p.state, p.Options()));

  const auto forwarded = p.Forwarded();
  ASSERT_EQ(forwarded.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    // No metric may be added, and the host and timestamp must come through as sent.
    EXPECT_TRUE(forwarded[i].Equal(sent[i])) << i;
    EXPECT_EQ(forwarded[i].GetNumMetrics(), sent[i].GetNumMetrics()) << i;
    EXPECT_EQ(forwarded[i].Host, sent[i].Host) << i;
    EXPECT_EQ(forwarded[i].Timestamp, sent[i].Timestamp) << i;
  }
  EXPECT_TRUE(p.api.service.requests.empty());
  EXPECT_EQ(p.state->Get(), "OK");
  EXPECT_EQ(p.recordedFaults.Size(), 0u);
  p.state->Exit();
}

// Feeds one sample at a time and records the sender's check-in state after
// each post.
asio::awaitable<void> FeedAndWatch(Pipeline* p, std::vector<Sample> samples, std::vector<std::string>* states) {
  for (Sample& s : samples) {
    const size_t before = p->api.service.requests.size();
    co_await p->in.Send(std::move(s));
    // Waits for a new request and for the sender's state to settle on something other than Started
    // and other than the state recorded after the previous post, so the same OK or Error is not
    // read twice; when WaitUntil gives false, the entry reads "no post".
    const bool posted = co_await WaitUntil([&] {
      return p->api.service.requests.size() > before && CheckinState("sendEventToApi") != "Started" &&
             CheckinState("sendEventToApi") != (states->empty() ? "" : states->back());
    });
    states->push_back(posted ? CheckinState("sendEventToApi") : "no post");
  }
  // Closing the input ends DetectEvents, which lets the && in RunPipeline complete.
  p->in.Close();
}

asio::awaitable<void> RunPipeline(Pipeline* p, std::vector<Sample> samples, std::vector<std::string>* states) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (DetectEvents(p->recordedFaults, p->in, p->out, p->state, p->Options()) &&
            FeedAndWatch(p, std::move(samples), states));
}

TEST(DetectEvents, SenderStateShowsErrorAfterAFailedPostAndOkAfterTheNext) {
  hb::testing::CapturedLog logged;
  Pipeline p;
  // Only the first post meets the 503 and the second gets an ordinary answer; the expected
  // Error-then-OK sequence relies on that.
  p.api.service.Reply(503, "503 Service Unavailable", "{}");
  std::vector<Sample> samples;
  // A disk sample with 4 percent space remaining raises an event, so each of the two samples
  // brings one post.
  samples.push_back(DiskSample(kT0, {{"sda", 4}}));
  samples.push_back(DiskSample(kT0 + 1, {{"sdb", 4}}));
  std::vector<std::string> states;
  RunToCompletion(RunPipeline(&p, std::move(samples), &states));

  EXPECT_THAT(states, ::testing::ElementsAre("Error", "OK"));
  ASSERT_EQ(p.api.service.requests.size(), 2u);
  // Once DetectEvents has returned, the sender has checked out, so its state reads as exited.
  EXPECT_THAT(CheckinState("sendEventToApi"), HasSubstr("Exited"));
  const auto posted = PostedEvents(p.api.service);
  EXPECT_EQ(logged.Containing("could not send event " + posted[0]["uuid"].get<std::string>()).size(), 1u);
  EXPECT_EQ(logged.Containing("event " + posted[1]["uuid"].get<std::string>() + " sent to API").size(), 1u);
  EXPECT_EQ(p.Forwarded().size(), 2u);
  p.state->Exit();
}

// The service answering only after a while, so posts are still in flight
// when the events queue closes.
asio::awaitable<net::http::Result> SlowAnswer(api::testing::FakeService* service, net::http::Request req) {
  co_await Sleep(std::chrono::milliseconds(20));
  co_return co_await api::testing::fakeDo(service, std::move(req));
}

// Runs detection to its end and notes how many posts had been made by then.
asio::awaitable<void> DetectAndCount(Pipeline* p, size_t* postedAtReturn) {
  co_await DetectEvents(p->recordedFaults, p->in, p->out, p->state, p->Options());
  *postedAtReturn = p->api.service.requests.size();
}

TEST(DetectEvents, EventsQueuedAtShutdownAreStillPosted) {
  Pipeline p;
  // Every post now takes 20 ms, so events are still being posted when the input closes, and
  // DetectEvents must wait for them to pass the count below.
  p.api.client->SetDoer([service = &p.api.service](net::http::Request req) { return SlowAnswer(service, std::move(req)); });
  // More events than the events queue holds, all raised by the last sample
  // before the input closes.
  std::vector<std::pair<std::string, double>> devices;
  // Fourteen devices, sda to sdn, each at 3 percent; the distinct metric names checked below show
  // that each device brings its own event.
  for (int i = 0; i < 14; ++i) devices.emplace_back("sd" + std::string(1, static_cast<char>('a' + i)), 3);
  ASSERT_TRUE(p.in.TrySend(DiskSample(kT0, devices)));
  p.in.Close();
  size_t postedAtReturn = 0;
  RunToCompletion(DetectAndCount(&p, &postedAtReturn));

  // The count is taken at the moment DetectEvents returns, so 14 here shows that it waited for
  // every slow post.
  EXPECT_EQ(postedAtReturn, devices.size()) << "returned before every event was posted";
  const auto posted = PostedEvents(p.api.service);
  ASSERT_EQ(posted.size(), devices.size());
  std::set<std::string> metrics;
  for (const Json& e : posted) {
    EXPECT_EQ(e["type"], "Disk Device Full");
    EXPECT_EQ(e["level"], "crit");
    EXPECT_EQ(e["host"], kHost);
    EXPECT_EQ(e["group"], "system");
    EXPECT_EQ(e["message"], "3.0 percent space remaining");
    metrics.insert(e["metric"].get<std::string>());
  }
  EXPECT_EQ(metrics.size(), devices.size());
  // Only one sample went in, and it is forwarded once whatever events it raised.
  EXPECT_EQ(p.Forwarded().size(), 1u);
  p.state->Exit();
}

}  // namespace
}  // namespace hb::events
