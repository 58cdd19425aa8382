#include "runtime/stop_signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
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

asio::awaitable<void> HandleStandardSignals(StopSignalHandler handler) {
  {
    static std::mutex mu;
    static bool installed = false;
    std::lock_guard lock(mu);
    if (installed) throw std::logic_error("HandleStandardSignals called twice");
    installed = true;
  }
  asio::signal_set signals(co_await asio::this_coro::executor, SIGHUP, SIGINT, SIGTERM);
  for (;;) {
    int signo = co_await signals.async_wait(asio::use_awaitable);
    co_await handler(signo);
  }
}

}  // namespace hb
