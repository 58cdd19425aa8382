// Delivery of the stop signals (SIGHUP, SIGINT, SIGTERM) to a task on the
// event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace hb {

namespace asio = boost::asio;

using StopSignalHandler = std::function<asio::awaitable<void>(int signo)>;

// Takes over SIGHUP, SIGINT and SIGTERM at once, in this call, and returns the
// task that calls `handler` for each signal, one at a time. The task never
// returns. Signals that arrive before it first runs wait for it: the default
// action (ending the process) no longer applies from the moment of the call.
// A second call in the process is a programming error (std::logic_error
// "HandleStandardSignals called twice").
asio::awaitable<void> HandleStandardSignals(const asio::any_io_executor& ex, StopSignalHandler handler);

// The name printed for a stop signal: "hangup", "interrupt", "terminated";
// others as "signal N".
std::string StopSignalName(int signo);

}  // namespace hb
