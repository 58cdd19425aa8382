/*
 * Tests HandleStandardSignals and StopSignalName. A stop signal raised after the handling task is
 * created but before the loop runs it must still reach the handler, and a second installation
 * throws std::logic_error. Death tests let each child call _exit with a code the parent checks.
 */
#include "runtime/stop_signals.hpp"

#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace hb {
namespace {

asio::awaitable<void> ExitWithSignalNumber(int signo) {
  // Used as the handler, it makes the child's exit code equal the signal it received.
  _exit(signo);
  co_return;
}

// Installs the handling, raises `signo` before the event loop has run any
// task, then runs the loop: the handler must see the signal.
void RaiseBeforeTheTaskRuns(int signo) {
  asio::io_context io;
  auto task = HandleStandardSignals(io.get_executor(), ExitWithSignalNumber);
  // The signal arrives before Spawn and io.run, so it is caught only if handling is already in
  // place when HandleStandardSignals returns.
  std::raise(signo);
  Spawn(io.get_executor(), std::move(task), "signals");
  io.run();
}

TEST(StopSignalsDeathTest, ASignalBeforeTheHandlingTaskFirstRunsIsStillHandled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
    EXPECT_EXIT(RaiseBeforeTheTaskRuns(signo), ::testing::ExitedWithCode(signo), "") << StopSignalName(signo);
  }
}

TEST(StopSignalsDeathTest, ASecondInstallationIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto installTwice = [] {
    asio::io_context io;
    auto first = HandleStandardSignals(io.get_executor(), ExitWithSignalNumber);
    try {
      [[maybe_unused]] auto second = HandleStandardSignals(io.get_executor(), ExitWithSignalNumber);
    } catch (const std::logic_error& e) {
      if (std::string(e.what()) == "HandleStandardSignals called twice") _exit(7);
    }
    _exit(0);
  };
  EXPECT_EXIT(installTwice(), ::testing::ExitedWithCode(7), "");
}

TEST(StopSignals, Names) {
  EXPECT_EQ(StopSignalName(SIGHUP), "hangup");
  EXPECT_EQ(StopSignalName(SIGINT), "interrupt");
  EXPECT_EQ(StopSignalName(SIGTERM), "terminated");
  EXPECT_EQ(StopSignalName(SIGUSR1), "signal 10");
}

}  // namespace
}  // namespace hb
