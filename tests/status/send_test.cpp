/*
 * Tests the agent's check-in: ShaOf takes the revision from a build string, CheckinSeed and
 * NextCheckin place each agent on its own second of a period, Send posts one check-in and logs the
 * outcome, SendLoop decides which ticks check in, and two events are posted at startup and
 * shutdown. Each test builds a Fixture whose fake service records every request, so the test can
 * check its method, URL and JSON body. Every check-in test calls Setup with the fixture's client
 * before Send or SendLoop, and RunToCompletion drives each coroutine to its end.
 */
#include "status/send.hpp"

#include "api/fake_service.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"
#include "status/checkin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <set>

namespace hb::status {
namespace {

using api::testing::Fixture;
using Json = nlohmann::json;
using ::testing::HasSubstr;

TEST(CheckinSha, IsTheLastWordOfTheBuildVersion) {
  // A build string with no space, one with only a leading space, one ending in a space and the
  // empty string all give an empty sha.
  const std::pair<const char*, const char*> cases[] = {
      {"built 2026-01-01 from revision 4f2a9c1e7b30", "4f2a9c1e7b30"},
      {"one two three", "three"},
      {"norevision", ""},
      {" leading", ""},
      {"", ""},
      {"trailing ", ""},
  };
  for (const auto& [build, sha] : cases) EXPECT_EQ(ShaOf(build), sha) << '"' << build << '"';
}

TEST(CheckinSchedule, EachAgentKeepsItsOwnSecondOfTheMinute) {
  // Because minute is a period boundary, minute.Sub(59) through minute all lie in the minute that
  // ends on it.
  const Ts minute(1'700'000'040);  // a multiple of 60
  ASSERT_EQ(minute.value % 60, 0u);
  const uint32_t seed = CheckinSeed("token-a", 12345);

  // Anywhere in the minute before, and on the minute itself, gives the same
  // time in the minute that follows: a restart keeps its second.
  const Ts next = NextCheckin(minute, seed);
  EXPECT_GE(next.value, minute.value);
  EXPECT_LT(next.value, minute.value + 60);
  EXPECT_EQ(NextCheckin(minute.Sub(59), seed), next);
  EXPECT_EQ(NextCheckin(minute.Sub(1), seed), next);
  // A time just past a boundary moves to the following minute: minute+1 and minute+60 both round
  // up to minute+60, so they get the same second.
  EXPECT_EQ(NextCheckin(minute.Add(1), seed).value, NextCheckin(minute.Add(60), seed).value);

  // Other tokens and other hosts land on other seconds: over a set of agents
  // the seconds spread instead of piling up on one.
  std::set<uint32_t> seconds;
  // There are 40 seeds, half varying the token and half the host, and more than 15 distinct
  // seconds must come out.
  for (int i = 0; i < 20; ++i) {
    seconds.insert(NextCheckin(minute, CheckinSeed("token-" + std::to_string(i), 12345)).value - minute.value);
    seconds.insert(NextCheckin(minute, CheckinSeed("token-a", 1000 + i)).value - minute.value);
  }
  EXPECT_GT(seconds.size(), 15u);
  EXPECT_NE(CheckinSeed("token-a", 12345), CheckinSeed("token-b", 12345));
  EXPECT_NE(CheckinSeed("token-a", 12345), CheckinSeed("token-a", 12346));

  // The period is what tests shorten; the second stays inside it.
  for (uint32_t t = minute.value; t < minute.value + 10; ++t) {
    // With period 3, n falls in the period that starts at t rounded up to 3; for example t =
    // minute+1 gives n in [minute+3, minute+6).
    const Ts n = NextCheckin(Ts(t), seed, 3);
    EXPECT_EQ(n.Floor(3), Ts(t).Ceil(3));
  }
}

TEST(CheckinSend, CarriesEveryTaskIncludingThoseThatEnded) {
  Fixture f;
  status::Setup("hb-os-metrics", "1.8.433", "built x from revision abc123", f.client);
  auto running = Start("send.running");
  running->Warn("slow disk");
  auto ended = Start("send.ended");
  ended->Ok();
  // A task that has exited must still be reported, with its final status.
  ended->Exit();

  RunToCompletion(Send(12345));
  ASSERT_EQ(f.service.requests.size(), 1u);
  EXPECT_EQ(f.last().method, "POST");
  EXPECT_THAT(f.last().url, HasSubstr("/v2/hosts/12345/agents/hb-os-metrics/checkin"));
  const Json body = Json::parse(f.lastBody());
  EXPECT_EQ(body["pid"], ::getpid());
  EXPECT_EQ(body["version"], "1.8.433");
  EXPECT_EQ(body["sha"], "abc123");
  EXPECT_GE(body["ts"].get<uint32_t>(), body["started"].get<uint32_t>());
  std::map<std::string, Json> tasks;
  // The tasks are keyed by name, so the check does not depend on their order in the body.
  for (const auto& t : body["tasks"]) tasks[t["name"]] = t;
  ASSERT_TRUE(tasks.count("send.running")) << body.dump();
  EXPECT_EQ(tasks["send.running"]["status"], "Warn");
  EXPECT_EQ(tasks["send.running"]["event"], "slow disk");
  ASSERT_TRUE(tasks.count("send.ended")) << body.dump();
  EXPECT_EQ(tasks["send.ended"]["status"], "ExitedOK");
  running->Exit();
}

TEST(CheckinSend, LogsHowItWent) {
  struct Case {
    const char* name;
    std::function<void(api::testing::FakeService&)> reply;
    const char* logged;
  } cases[] = {
      {"accepted", [](api::testing::FakeService&) {}, "checkin OK"},
      {"refused", [](api::testing::FakeService& s) { s.Reply(503, "503 Service Unavailable", "{}"); },
       "checkin failed: HTTP Status Code: 503 Service Unavailable"},
      {"unreachable", [](api::testing::FakeService& s) { s.Fail("dial tcp: connection refused"); },
       "checkin failed: "},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<std::string> logged;
    log::UseOutput([&](std::string_view l) { logged.emplace_back(l); });
    // Each case sets up the service's reply before Send runs; in the accepted case nothing is set
    // up.
    c.reply(f.service);
    status::Setup("hb-os-metrics", "1.8.433", "", f.client);
    RunToCompletion(Send(1));
    // Output goes back to standard error before the expectations, so a failed check does not leave
    // the log captured.
    log::UseStderr();
    std::string all;
    for (const auto& l : logged) all += l;
    EXPECT_THAT(all, HasSubstr(c.logged)) << c.name;
    // A failed check-in must not also log success.
    if (std::string(c.name) != "accepted") {
      EXPECT_THAT(all, ::testing::Not(HasSubstr("checkin OK"))) << c.name;
    }
  }
}

// Closing the queue after the last tick is what ends SendLoop.
asio::awaitable<void> FeedTicks(Queue<std::chrono::system_clock::time_point> q,
                                std::vector<std::chrono::system_clock::time_point> ticks) {
  for (const auto& t : ticks) co_await q.Send(t);
  q.Close();
}

asio::awaitable<void> LoopOver(Queue<std::chrono::system_clock::time_point> q,
                               std::vector<std::chrono::system_clock::time_point> ticks) {
  Spawn(co_await asio::this_coro::executor, FeedTicks(q, std::move(ticks)), "ticks");
  co_await SendLoop("token-a", 7, q, 60);
}

TEST(CheckinSendLoop, ChecksInAtTheFirstTickThenOncePerMinute) {
  Fixture f;
  status::Setup("hb-os-metrics", "1.8.433", "", f.client);
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::now();
  // This uses the same token and host as LoopOver, so next is the second that SendLoop waits for.
  const Ts next = NextCheckin(Ts::Now(), CheckinSeed("token-a", 7));
  const auto at = [](Ts t) { return std::chrono::system_clock::time_point(seconds(t.value)); };
  // The first tick checks in; the ticks before the agent's second do not;
  // the tick on it does.
  std::vector<std::chrono::system_clock::time_point> ticks = {now, at(next.Sub(2)), at(next.Sub(1)), at(next)};
  // With a capacity of 1, the feeder blocks until SendLoop takes each tick, so the ticks are
  // handled in order.
  Queue<std::chrono::system_clock::time_point> q(1);
  RunToCompletion(LoopOver(q, ticks));
  // Two requests are made, one at the first tick and one at next; the ticks at next-2 and next-1
  // send nothing.
  EXPECT_EQ(f.service.requests.size(), 2u);
}

TEST(CheckinEvents, StartupAndShutdown) {
  Fixture f;
  RunToCompletion(SendStartupEvent(f.client, 12345, "hb-os-metrics", "1.8.433"));
  ASSERT_EQ(f.service.requests.size(), 1u);
  EXPECT_THAT(f.last().url, ::testing::EndsWith("/v2/events"));
  Json e = Json::parse(f.lastBody());
  EXPECT_EQ(e["type"], "Agent Startup");
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["host"], 12345);
  EXPECT_EQ(e["group"], "system");
  EXPECT_EQ(e["message"], "hb-os-metrics starting version 1.8.433");
  // Each event carries its own 32-character uuid; the shutdown event's uuid must differ from the
  // startup event's.
  EXPECT_EQ(e["uuid"].get<std::string>().size(), 32u);
  EXPECT_NEAR(e["start"].get<double>(), Ts::Now().value, 5);

  RunToCompletion(SendShutdownEvent(f.client, 12345, "hb-os-metrics 1.8.433 stopped: signal received (terminated)"));
  ASSERT_EQ(f.service.requests.size(), 2u);
  Json s = Json::parse(f.lastBody());
  EXPECT_EQ(s["type"], "Agent Shutdown");
  EXPECT_EQ(s["message"], "hb-os-metrics 1.8.433 stopped: signal received (terminated)");
  EXPECT_NE(s["uuid"], e["uuid"]);
}

}  // namespace
}  // namespace hb::status
