// The agent's way out on a stop signal: report the shutdown to the service
// and drain the agent (the exit clean-up) side by side, bound both to 5.5
// seconds, log one line saying how far they got, and end with status 0. The
// bound is kept by a plain thread, so it holds even if the event loop is
// stuck.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace hb::agent {

namespace asio = boost::asio;

// What the exit clean-up is waiting for; read by the watchdog when time runs
// out.
class WaitSlot {
 public:
  void Set(std::string what) {
    std::lock_guard lock(mu_);
    what_ = std::move(what);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return what_;
  }

 private:
  mutable std::mutex mu_;
  std::string what_;
};

// Drains the agent; true when it finished cleanly.
using ExitCleanup = std::function<asio::awaitable<bool>(int signo, WaitSlot& slot)>;
// Sends the shutdown event with the message; returns when sending finished,
// whatever its outcome.
using ShutdownEventSender = std::function<asio::awaitable<void>(std::string message)>;

struct ExitHandlerOptions {
  ShutdownEventSender sendShutdownEvent;
  std::string agentName;
  std::string version;
  ExitCleanup cleanup;  // may be empty
  std::chrono::milliseconds limit{5500};
};

// Installs the handling of SIGHUP, SIGINT and SIGTERM in this call and
// returns the task that, on the first of them, runs the exit described above.
// The task never returns.
asio::awaitable<void> HandleStandardSignals(const asio::any_io_executor& ex, ExitHandlerOptions options);

}  // namespace hb::agent
