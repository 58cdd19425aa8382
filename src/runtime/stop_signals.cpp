#include "runtime/stop_signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace hb {

std::string StopSignalName(int signo) {
  switch (signo) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signo);
  }
}

namespace {

asio::awaitable<void> DeliverSignals(std::unique_ptr<asio::signal_set> signals, StopSignalHandler handler) {
  for (;;) {
    int signo = co_await signals->async_wait(asio::use_awaitable);
    co_await handler(signo);
  }
}

}  // namespace

asio::awaitable<void> HandleStandardSignals(const asio::any_io_executor& ex, StopSignalHandler handler) {
  {
    static std::mutex mu;
    static bool installed = false;
    std::lock_guard lock(mu);
    if (installed) throw std::logic_error("HandleStandardSignals called twice");
    installed = true;
  }
  // Installed here, not in the task: a task first runs only when start-up
  // next waits, and a signal before that would end the process unhandled.
  auto signals = std::make_unique<asio::signal_set>(ex, SIGHUP, SIGINT, SIGTERM);
  return DeliverSignals(std::move(signals), std::move(handler));
}

}  // namespace hb
