#include "agent/exit_handler.hpp"

#include "runtime/signal.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace hb::agent {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

asio::awaitable<void> Done(std::string) { co_return; }
asio::awaitable<void> Hangs(std::string) { co_await Signal().Wait(); }
asio::awaitable<bool> Clean(int, WaitSlot&) { co_return true; }
asio::awaitable<bool> Dirty(int, WaitSlot&) { co_return false; }
asio::awaitable<bool> StuckOnSender(int, WaitSlot& slot) {
  slot.Set("sendToAggrExited");
  co_await Signal().Wait();
  co_return true;
}
// Blocks the event loop's only thread: the limit must hold all the same.
asio::awaitable<bool> BlocksTheLoop(int, WaitSlot& slot) {
  slot.Set("stuck");
  std::this_thread::sleep_for(30s);
  co_return true;
}
asio::awaitable<bool> Breaks(int, WaitSlot&) {
  throw std::runtime_error("cleanup broke");
  co_return true;
}

asio::awaitable<void> RaiseSoon(int signo) {
  co_await Sleep(10ms);
  std::raise(signo);
}

// Runs the handler on a fresh loop, raises the signal and never returns: the
// handler's watchdog ends the process.
void RunUntilExit(ExitHandlerOptions o, int signo) {
  o.agentName = "hb-os-metrics";
  o.version = "1.8.433";
  asio::io_context io;
  Spawn(io.get_executor(), HandleStandardSignals(io.get_executor(), std::move(o)), "signals");
  Spawn(io.get_executor(), RaiseSoon(signo), "raise");
  io.run();
}

TEST(ExitHandlerDeathTest, TheExitLineSaysHowFarShutdownGot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    ShutdownEventSender send;
    ExitCleanup cleanup;
    int signo;
    const char* line;
    // Short where the limit is expected to run out; long enough elsewhere for
    // the first symbolised stack trace, which loads debug information.
    std::chrono::milliseconds limit = 5s;
  };
  const Case cases[] = {
      {Done, Clean, SIGTERM, "hb-os-metrics version 1\\.8\\.433 exiting on terminated \\[event:sent\\] \\[extra:clean\\]"},
      {Done, Dirty, SIGINT, "exiting on interrupt \\[event:sent\\] \\[extra:dirty\\]"},
      {Done, nullptr, SIGHUP, "exiting on hangup \\[event:sent\\] \n"},
      {Hangs, Clean, SIGTERM, "exiting on terminated \\[event:timeout\\] \\[extra:clean\\]", 300ms},
      {Done, StuckOnSender, SIGINT, "exiting on interrupt \\[event:sent\\] \\[extra:timeout:sendToAggrExited\\]", 300ms},
      {Done, BlocksTheLoop, SIGTERM, "exiting on terminated \\[event:sent\\] \\[extra:timeout:stuck\\]", 300ms},
      {Done, Breaks, SIGTERM, "EXIT CLEANUP PANIC: cleanup broke(.|\n)*\\[event:sent\\] \\[extra:panic\\]"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(RunUntilExit({c.send, "", "", c.cleanup, c.limit}, c.signo), ::testing::ExitedWithCode(0), c.line);
  }
}

}  // namespace
}  // namespace hb::agent
