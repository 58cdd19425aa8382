// Delivery of the stop signals (SIGHUP, SIGINT, SIGTERM) to a task on the
// event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace hb {

namespace asio = boost::asio;

using StopSignalHandler = std::function<asio::awaitable<void>(int signo)>;

// Takes over SIGHUP, SIGINT and SIGTERM and calls `handler` for each signal,
// one at a time, on the calling task. Never returns. A second call in the
// process is a programming error (std::logic_error "HandleStandardSignals
// called twice").
asio::awaitable<void> HandleStandardSignals(StopSignalHandler handler);

// The name printed for a stop signal: "hangup", "interrupt", "terminated";
// others as "signal N".
std::string StopSignalName(int signo);

}  // namespace hb
