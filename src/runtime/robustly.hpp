// The robust runner: runs a task's work function again after an unexpected
// failure (an exception escaping it), logging each failure with the stack
// trace of the place that threw. A function that keeps failing faster than
// the permitted rate for longer than the permitted time ends the process with
// status 2.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace hb::robustly {

namespace asio = boost::asio;

struct RunOptions {
  // Failures per second tolerated; exactly 0 means 1.
  double RateLimit = 0;
  // How long the rate may stay above the limit; 0 means 1 second.
  std::chrono::nanoseconds Timeout{0};
  // Pause before running the function again; 0: none.
  std::chrono::nanoseconds RetryDelay{0};
  // Log each failure with its stack trace.
  bool PrintStack = false;
  // Where failure lines go; empty means the INFO line logger.
  std::function<void(const std::string&)> Logger;
  // The clock failures are timed with; empty means the system clock. Tests
  // replace it to play long failure histories at once.
  std::function<std::chrono::system_clock::time_point()> Now;
};

using WorkFunction = std::function<asio::awaitable<void>()>;

// Runs fn until it returns normally and returns the number of failures
// caught. Without options failures are not logged and the defaults apply.
// Never returns when it gives up: the process ends with status 2.
asio::awaitable<int> Run(WorkFunction fn, std::optional<RunOptions> options = std::nullopt);

// Go's text form of a time: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace hb::robustly
