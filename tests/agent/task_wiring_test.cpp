/*
 * Exercises how an Agent wires its tasks to status reporting, the one-second ticker and shutdown.
 * RunWithSetup is checked on a normal return and on a thrown exception, where the stored status
 * differs but the ticker subscription is always removed. ShutDown is checked to wait for each task
 * that holds its token, in a fixed order, and to pass every queued sample on to samplesOut before
 * closing it. GoRobust is checked to restart a task that throws. The tests treat a value waiting
 * in an ...Exited queue as a token already returned, meaning a task that is not running.
 */
#include "agent/agent.hpp"

#include "runtime/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace hb::agent {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

// Reads the registry of task statuses; "<absent>" lets a test tell a task that never registered
// from one with any stored status.
std::string Stored(const std::string& name) {
  for (const auto& t : status::Tasks())
    if (t.Name == name) return t.Status;
  return "<absent>";
}

// Counts only ticks actually received: if the queue closes first, Receive yields nothing and the
// loop ends early, so taken shows how far the task got.
awaitable<void> TakeTwoTicks(Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state, int* taken) {
  for (int i = 0; i < 2; ++i) {
    if (!co_await ticks.Receive()) co_return;
    ++*taken;
    state->Ok();
  }
}

// The co_return makes this a coroutine, so the throw happens when RunWithSetup awaits it, not when
// the work function is called.
awaitable<void> Fail(Queue<ticker::Tick>, std::shared_ptr<status::State>) {
  throw std::runtime_error("collector broke");
  co_return;
}

awaitable<void> TasksReportAndUnsubscribeOnEveryWayOut() {
  auto ex = co_await asio::this_coro::executor;
  Agent agent(ex);
  // A 20 ms period lets the two ticks TakeTwoTicks waits for arrive within about 40 ms.
  agent.oneSec = ticker::New(ex, 20ms, 20ms);
  int taken = 0;
  // Named, not braced temporaries: g++ 12 destroys a temporary argument of a
  // coroutine call inside co_await twice.
  TaskSetup loadavg{"stats.GetLoadavg", Checkin::StartWithTimeout, 0s, "GetLoadavg"};
  TaskWork takeTwo = [&taken](Queue<ticker::Tick> t, std::shared_ptr<status::State> s) {
    return TakeTwoTicks(std::move(t), std::move(s), &taken);
  };
  // The setup's last field, "GetLoadavg", is the name under which the task subscribes to oneSec
  // and which the checks below look up.
  co_await agent.RunWithSetup(loadavg, takeTwo);
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(Stored("stats.GetLoadavg"), "ExitedOK");
  EXPECT_FALSE(agent.oneSec->IsSubscribed("GetLoadavg"));

  bool threw = false;
  try {
    TaskSetup freq{"stats.GetCpusFreq", Checkin::StartWithTimeout, 0s, "GetCpusFreq"};
    TaskWork fail = Fail;
    co_await agent.RunWithSetup(freq, fail);
  } catch (const std::runtime_error&) {
    threw = true;  // the failure still unwinds to the robust runner
  }
  EXPECT_TRUE(threw);
  // A task that throws is stored as "Exited" instead of "ExitedOK", and its subscription is still
  // removed.
  EXPECT_EQ(Stored("stats.GetCpusFreq"), "Exited");
  EXPECT_FALSE(agent.oneSec->IsSubscribed("GetCpusFreq"));
  agent.oneSec->Stop();
}

TEST(TaskWiring, TasksReportAndUnsubscribeOnEveryWayOut) {
  RunToCompletion(TasksReportAndUnsubscribeOnEveryWayOut());
}

awaitable<void> GiveBackTokenLater(Queue<int> token) {
  co_await Sleep(20ms);
  token.TrySend(1);
}

awaitable<void> ShutdownWaitsForStartedTasksInOrder() {
  auto ex = co_await asio::this_coro::executor;
  Agent agent(ex);
  // A one-second period means no tick arrives during the few milliseconds this test runs.
  agent.oneSec = ticker::New(ex, 1s, 1s);
  agent.detectEventsExited.TrySend(1);  // never started: no wait
  // The sender runs: its token is out until it returns.
  auto dry = agent.oneSec->DrySubscribe("GetMissedMultiticks");
  WaitSlot slot;
  bool finished = false;
  // The coroutine lambda takes its pointers as parameters, not captures: parameters are copied
  // into the coroutine frame, while captures would live in the lambda temporary, which is gone
  // once the call returns.
  Spawn(ex,
        [](Agent* a, WaitSlot* slot, bool* finished) -> awaitable<void> {
          *finished = co_await a->ShutDown(15, *slot);
        }(&agent, &slot, &finished),
        "shutdown");
  co_await Sleep(5ms);
  // WaitSlot names the step ShutDown is waiting at; it stays at oneSec until every subscriber has
  // left.
  EXPECT_EQ(slot.Get(), "oneSec");  // held by the dry subscriber
  dry->Unsubscribe();
  co_await Sleep(5ms);
  // Past the ticker, ShutDown has closed both sample queues and now waits for the sender's token.
  EXPECT_EQ(slot.Get(), "sendToAggrExited");
  EXPECT_TRUE(agent.samples.Closed());
  EXPECT_TRUE(agent.samplesOut.Closed());
  EXPECT_FALSE(finished);
  // This await itself lasts 20 ms before the token goes back, so finished must turn true only
  // afterwards.
  co_await GiveBackTokenLater(agent.sendToAggrExited);
  co_await Sleep(5ms);
  EXPECT_TRUE(finished);
}

TEST(TaskWiring, ShutdownWaitsForStartedTasksInOrder) { RunToCompletion(ShutdownWaitsForStartedTasksInOrder()); }

awaitable<void> SamplesReachTheSenderBeforeShutdownEnds() {
  auto ex = co_await asio::this_coro::executor;
  Agent agent(ex);
  agent.oneSec = ticker::New(ex, 1s, 1s);
  // Both tokens start out returned, so only the event detection started below can make ShutDown
  // wait.
  agent.detectEventsExited.TrySend(1);
  agent.sendToAggrExited.TrySend(1);  // no sender in this test
  for (uint32_t t = 1; t <= 3; ++t) agent.samples.TrySend(Sample{7, Ts(t), {}});
  agent.StartEventDetection();
  co_await Sleep(5ms);
  // TryReceive yields an empty optional here: StartEventDetection took the token and keeps it
  // while it runs.
  EXPECT_FALSE(agent.detectEventsExited.TryReceive()) << "event detection must hold the token while it runs";
  EXPECT_FALSE(agent.detectEventsExited.Closed());
  // Sent after detection started, to check that a sample queued just before shutdown still gets
  // through.
  agent.samples.TrySend(Sample{7, Ts(4), {}});

  WaitSlot slot;
  const bool finished = co_await agent.ShutDown(15, slot);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(agent.detectEventsExited.Closed());
  // Everything queued went on, in order, before samplesOut was closed.
  std::vector<uint32_t> got;
  for (;;) {
    std::optional<Sample> s = agent.samplesOut.TryReceive();
    if (!s) break;
    got.push_back(s->Timestamp.value);
  }
  EXPECT_THAT(got, ::testing::ElementsAre(1u, 2u, 3u, 4u));
  EXPECT_TRUE(agent.samplesOut.Closed());
}

TEST(TaskWiring, SamplesReachTheSenderBeforeShutdownEnds) {
  RunToCompletion(SamplesReachTheSenderBeforeShutdownEnds());
}

awaitable<void> FailTwiceThenReturn(int* calls) {
  if (++*calls <= 2) throw std::runtime_error("again");
  co_return;
}

awaitable<void> RobustTasksAreRestarted() {
  auto ex = co_await asio::this_coro::executor;
  Agent agent(ex);
  // With calls counted, three calls within 10 ms show two restarts after the failures and none
  // after the normal return.
  agent.robustOptions.RateLimit = 1;
  agent.robustOptions.Timeout = 5s;
  int calls = 0;
  agent.GoRobust("flaky", [&calls] { return FailTwiceThenReturn(&calls); });
  co_await Sleep(10ms);
  EXPECT_EQ(calls, 3);
}

TEST(TaskWiring, GoRobustRestartsAFailingTask) { RunToCompletion(RobustTasksAreRestarted()); }

}  // namespace
}  // namespace hb::agent
