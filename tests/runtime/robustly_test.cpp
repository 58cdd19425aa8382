#include "runtime/robustly.hpp"

#include "log/log.hpp"
#include "runtime/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace hb::robustly {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// A work function that fails `failures` times, advancing a fake clock by
// `every` before each failure, then returns.
struct Script {
  Clock::time_point now = Clock::time_point(1700000000s);
  int calls = 0;
  int failures = 0;
  std::chrono::milliseconds every{0};
};

[[gnu::noinline]] void ThrowFromTheWorkFunction(int call) {
  throw std::runtime_error("boom " + std::to_string(call));
}

awaitable<void> Step(Script* s) {
  ++s->calls;
  if (s->calls > s->failures) co_return;
  s->now += s->every;
  ThrowFromTheWorkFunction(s->calls);
}

RunOptions AgentOptions(Script* s) {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5s;
  o.PrintStack = false;
  o.Now = [s] { return s->now; };
  return o;
}

int RunScript(Script& s, std::optional<RunOptions> o) {
  return RunToCompletion(Run([&s] { return Step(&s); }, std::move(o)));
}

TEST(Robustly, AFunctionThatReturnsRunsOnce) {
  Script s;
  EXPECT_EQ(RunScript(s, AgentOptions(&s)), 0);
  EXPECT_EQ(s.calls, 1);
}

TEST(Robustly, FailuresBelowTheRateAreRetriedForever) {
  struct Case {
    double rateLimit;
    std::chrono::milliseconds every;
  };
  // Once every 10 s under the agent's settings; every 1.5 s with a limit of
  // 0 (meaning 1); every 3 s with a limit of 0.5.
  for (auto c : {Case{1, 10000ms}, Case{0, 1500ms}, Case{0.5, 3000ms}}) {
    Script s;
    s.failures = 500;
    s.every = c.every;
    auto o = AgentOptions(&s);
    o.RateLimit = c.rateLimit;
    EXPECT_EQ(RunScript(s, o), 500) << c.rateLimit;
    EXPECT_EQ(s.calls, 501);
  }
}

TEST(RobustlyDeathTest, GivesUpOnAFunctionFailingFasterThanTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failing every millisecond: the first ten failures are the average's
  // warm-up, the 11th starts the exceeding, and 5 s later it gives up.
  Script s;
  s.failures = 1000000;
  s.every = 1ms;
  EXPECT_EXIT(RunScript(s, AgentOptions(&s)), ::testing::ExitedWithCode(2),
              "panic: giving up after 5011 errors at 1000.00/sec since 2023-11-1");
  // Half a failure per second tolerated: one every 1.5 s is too many.
  Script slow;
  slow.failures = 1000000;
  slow.every = 1500ms;
  auto o = AgentOptions(&slow);
  o.RateLimit = 0.5;
  EXPECT_EXIT(RunScript(slow, o), ::testing::ExitedWithCode(2), "giving up after 15 errors at 0.67/sec");
}

TEST(Robustly, LogsEachFailureWithTheStackOfTheThrowingPlace) {
  Script s;
  s.failures = 2;
  s.every = 10s;
  std::vector<std::string> lines;
  auto o = AgentOptions(&s);
  o.PrintStack = true;
  o.Logger = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(RunScript(s, o), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::StartsWith("[robustly] boom 1\n"));
  EXPECT_THAT(lines[1], testing::StartsWith("[robustly] boom 2\n"));
  EXPECT_THAT(lines[0], HasSubstr("ThrowFromTheWorkFunction"));
}

TEST(Robustly, WithoutOptionsFailuresAreNotLogged) {
  std::vector<std::string> logged;
  log::UseOutput([&](std::string_view line) { logged.emplace_back(line); });
  Script s;
  s.failures = 3;
  // Real time: three failures in a row stay within the warm-up, never given up.
  EXPECT_EQ(RunScript(s, std::nullopt), 3);
  log::UseStderr();
  EXPECT_TRUE(logged.empty());
}

TEST(Robustly, GivenOptionsWithoutALoggerLogAtInfo) {
  std::vector<std::string> logged;
  log::UseOutput([&](std::string_view line) { logged.emplace_back(line); });
  Script s;
  s.failures = 1;
  RunOptions o;
  o.PrintStack = true;
  o.Now = [&s] { return s.now; };
  EXPECT_EQ(RunScript(s, o), 1);
  log::UseStderr();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("[INFO] pid["));
  EXPECT_THAT(logged[0], HasSubstr("[robustly] boom 1"));
}

TEST(Robustly, FormatsTimesTheWayGoDoes) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(Clock::time_point(1676565750s)), "2023-02-16 16:42:30 +0000 UTC");
  EXPECT_EQ(FormatTime(Clock::time_point(1676565750s + 120ms)), "2023-02-16 16:42:30.12 +0000 UTC");
}

}  // namespace
}  // namespace hb::robustly
