/*
 * Runs the agent's exit on the first stop signal. A detached watchdog thread and two event-loop
 * tasks share one ExitProgress: the tasks send the shutdown event and run the optional clean-up
 * side by side, marking each done under the mutex. The watchdog waits on the condition variable
 * until both are done or the limit passes, then logs one line tagging how far each got and ends
 * the process itself.
 */
#include "agent/exit_handler.hpp"

#include "common/exception_trace.hpp"
#include "log/log.hpp"
#include "runtime/signal.hpp"
#include "runtime/stop_signals.hpp"
#include "runtime/task.hpp"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <thread>

namespace hb::agent {
namespace {

// Shared by the loop's tasks, which report progress, and the watchdog thread,
// which alone decides when to end the process.
struct ExitProgress {
  std::mutex mu;
  std::condition_variable cv;
  bool eventDone = false;
  bool cleanupGiven = false;
  bool cleanupDone = false;
  bool clean = false;
  bool failed = false;
  WaitSlot slot;

  // With no clean-up given, only the event matters; a clean-up that is given must also have
  // finished.
  bool Finished() const { return eventDone && (!cleanupGiven || cleanupDone); }
};

void Watch(std::shared_ptr<ExitProgress> p, std::shared_ptr<const ExitHandlerOptions> o, int signo) {
  std::string event, extra;
  {
    std::unique_lock lock(p->mu);
    // The predicate is checked under the lock before waiting, so a notify that comes before the
    // wait is not lost.
    p->cv.wait_for(lock, o->limit, [&] { return p->Finished(); });
    event = p->eventDone ? "[event:sent]" : "[event:timeout]";
    if (p->cleanupGiven) {
      // The slot names what the clean-up was still waiting for when time ran out.
      if (!p->cleanupDone) extra = "[extra:timeout:" + p->slot.Get() + "]";
      else if (p->failed) extra = "[extra:panic]";
      else extra = p->clean ? "[extra:clean]" : "[extra:dirty]";
    }
  }
  log::Println(o->agentName, "version", o->version, "exiting on", StopSignalName(signo), event, extra);
  // _exit skips destructors and atexit handlers, so nothing held by a stuck loop can delay the
  // end.
  _exit(0);
}

asio::awaitable<void> SendEvent(std::shared_ptr<ExitProgress> p, std::shared_ptr<const ExitHandlerOptions> o,
                                int signo) {
  try {
    if (o->sendShutdownEvent) {
      co_await o->sendShutdownEvent(log::Sprintf("%s %s stopped: signal received (%s)", o->agentName,
                                                 o->version, StopSignalName(signo)));
    }
  } catch (...) {
    // Sending finished, if badly: the event sender logs its own failures.
  }
  std::lock_guard lock(p->mu);
  p->eventDone = true;
  p->cv.notify_all();
}

asio::awaitable<void> CleanUp(std::shared_ptr<ExitProgress> p, std::shared_ptr<const ExitHandlerOptions> o,
                              int signo) {
  bool clean = false, failed = false;
  std::exception_ptr failure;
  try {
    // A throwing clean-up counts as finished and failed, logged as a panic, so the watchdog does
    // not wait out the limit for it.
    clean = co_await o->cleanup(signo, p->slot);
  } catch (...) {
    failed = true;
    failure = std::current_exception();
  }
  if (failed) {
    log::Printf("EXIT CLEANUP PANIC: %v\n%s", common::DescribeException(failure),
                common::ThrowTrace(failure));
  }
  std::lock_guard lock(p->mu);
  p->clean = clean;
  p->failed = failed;
  p->cleanupDone = true;
  p->cv.notify_all();
}

asio::awaitable<void> Exit(std::shared_ptr<const ExitHandlerOptions> o, int signo) {
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<ExitProgress>();
  // Set before the thread starts, so the watchdog reads it without a race.
  p->cleanupGiven = static_cast<bool>(o->cleanup);
  // Started before the tasks, so the limit runs even if the loop never gets to them.
  std::thread(Watch, p, o, signo).detach();
  Spawn(ex, SendEvent(p, o, signo), "shutdown event");
  if (p->cleanupGiven) Spawn(ex, CleanUp(p, o, signo), "exit clean-up");
  // The watchdog ends the process; later signals wait here unhandled.
  co_await Signal().Wait();
}

}  // namespace

asio::awaitable<void> HandleStandardSignals(const asio::any_io_executor& ex, ExitHandlerOptions options) {
  auto o = std::make_shared<const ExitHandlerOptions>(std::move(options));
  return hb::HandleStandardSignals(ex, [o](int signo) { return Exit(o, signo); });
}

}  // namespace hb::agent
