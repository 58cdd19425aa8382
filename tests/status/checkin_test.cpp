/*
 * Tests status check-ins. Start registers a named task whose stored status is visible through
 * Tasks(), and each report updates it. Exit turns the last report into an Exited status, and any
 * report after Exit throws std::logic_error. StartWithTimeout adds a supervisor on the executor
 * that marks a silent task Timeout and logs it.
 */
#include "status/checkin.hpp"

#include "log/log.hpp"
#include "runtime/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace hb::status {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Returns the stored status for `name`, or "<absent>", so a task missing from Tasks() fails the
// comparison with a readable value.
std::string Stored(const std::string& name) {
  for (const auto& t : Tasks())
    if (t.Name == name) return t.Status;
  return "<absent>";
}

TEST(Checkin, ExitStoresTheFinalStateThatFitsTheLastOne) {
  struct Case {
    const char* name;
    std::function<void(State&)> before;
    const char* final;
  };
  const Case cases[] = {
      {"t.start", [](State&) {}, "ExitedOK"},
      {"t.ok", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"t.warn", [](State& s) { s.Warn("slow"); }, "ExitedWarn"},
      {"t.error", [](State& s) { s.Error("broken"); }, "Exited"},
      {"t.unfinished", [](State& s) { s.Unfinished("half"); }, "Exited"},
      {"t.failure", [](State& s) { ExitOnFailure(s); }, "Exited"},
  };
  for (const auto& c : cases) {
    auto s = Start(c.name);
    EXPECT_EQ(Stored(c.name), "Started");
    c.before(*s);
    // ExitOnFailure already stores an Exited status, so Exit is called only when the stored text
    // does not yet start with "Exited".
    if (Stored(c.name).rfind("Exited", 0) != 0) s->Exit();
    EXPECT_EQ(Stored(c.name), c.final) << c.name;
  }
}

TEST(Checkin, AChangeAfterExitIsAProgrammingError) {
  auto s = Start("stats.GetCpusStatus");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& stored) { seen.push_back(stored); });
  s->Warn("x");
  s->Exit();
  EXPECT_THAT(seen, ::testing::ElementsAre("Warn", "ExitedWarn"));
  try {
    s->Ok();
    FAIL() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "checkin OK for exited stats.GetCpusStatus");
  }
}

asio::awaitable<void> SilentTaskTimesOut(std::vector<std::string>* logged) {
  auto ex = co_await asio::this_coro::executor;
  auto s = StartWithTimeout(ex, "StackDriver", 20ms);
  co_await Sleep(70ms);  // silent for several time-outs
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(std::count_if(logged->begin(), logged->end(),
                          [](const std::string& l) { return l.find("checkin timeout for StackDriver") != std::string::npos; }),
            1);  // at most once a minute
  s->Ok();
  EXPECT_EQ(s->Get(), "OK");
  // Ten milliseconds is half the 20 ms time-out, so a supervisor counting from the Ok report has
  // not fired again.
  co_await Sleep(10ms);
  EXPECT_EQ(s->Get(), "OK");  // the report restarted the count
  s->Exit();
  co_await Sleep(30ms);  // the supervisor ends within one time-out
}

TEST(Checkin, ASilentSupervisedTaskIsMarkedTimeout) {
  std::vector<std::string> logged;
  log::UseOutput([&](std::string_view l) { logged.emplace_back(l); });
  RunToCompletion(SilentTaskTimesOut(&logged));
  log::UseStderr();
}

}  // namespace
}  // namespace hb::status
