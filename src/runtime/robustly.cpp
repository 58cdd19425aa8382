/*
 * Runs a work function again each time an exception escapes it, until it returns, and counts the
 * failures. Each failure feeds the inverse of the gap since the previous one into a moving
 * average. When that rate stays above the limit for longer than the timeout, GiveUp writes a panic
 * report straight to standard error and exits with status 2.
 */
#include "runtime/robustly.hpp"

#include "common/exception_trace.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"
#include "telemetry/ewma.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>

namespace hb::robustly {

using Clock = std::chrono::system_clock;

std::string FormatTime(Clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // time_point_cast truncates toward zero, so before the epoch secs can lie after t; stepping back
  // keeps nanos in [0, 1e9). For example, t = -0.5 s gives secs = -1 s and nanos = 500000000.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text = date;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return text + zone;
}

namespace {

[[noreturn]] void GiveUp(int failures, double rate, Clock::time_point since, std::exception_ptr last) {
  std::string message = log::Sprintf("giving up after %d errors at %.2f/sec since %s", failures,
                                     rate, FormatTime(since));
  // Like an unrecovered panic: the message and the failing task's stack on
  // standard error (the log file when logging to a file), then status 2.
  std::string text = "panic: " + message + "\n\n";
  std::string trace = common::ThrowTrace(last);
  text += trace.empty() ? common::CurrentStackTrace() : trace;
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  _exit(2);
}

}  // namespace

asio::awaitable<int> Run(WorkFunction fn, std::optional<RunOptions> options) {
  RunOptions opts;
  if (options) {
    opts = std::move(*options);
    // Without options the logger stays empty, so failures go unlogged.
    if (!opts.Logger) opts.Logger = [](const std::string& line) { log::Println(line); };
  }
  if (opts.RateLimit == 0) opts.RateLimit = 1;
  if (opts.Timeout == std::chrono::nanoseconds::zero()) opts.Timeout = std::chrono::seconds(1);
  auto now = opts.Now ? opts.Now : [] { return Clock::now(); };

  int failures = 0;
  Clock::time_point lastFailure = now();
  auto rate = NewMovingAverage(std::chrono::duration<double>(opts.Timeout).count());
  bool belowLimit = true;
  bool withinTimeout = true;
  Clock::time_point startExceeding{};

  for (;;) {
    std::exception_ptr failure;
    try {
      co_await fn();
      co_return failures;
    } catch (...) {
      failure = std::current_exception();
    }

    ++failures;
    auto t = now();
    double gap = std::chrono::duration<double>(t - lastFailure).count();
    // A zero or negative gap still counts the failure but leaves the rate and limit state
    // unchanged.
    if (gap > 0) {
      rate->Add(1 / gap);
      if (rate->Value() > opts.RateLimit) {
        // Only the first failure of a stretch above the limit sets the mark. For example, with a
        // limit of 1/s and a 1 s timeout, failures 0.1 s apart raise the average, and one still
        // above it a second after the mark gives up.
        if (belowLimit) startExceeding = t;
        withinTimeout = t < startExceeding + opts.Timeout;
        belowLimit = false;
      } else {
        belowLimit = true;
      }
    }
    lastFailure = t;
    if (!belowLimit && !withinTimeout) GiveUp(failures, rate->Value(), startExceeding, failure);

    if (opts.PrintStack && opts.Logger) {
      opts.Logger(log::Sprintf("[robustly] %v\n%s", common::DescribeException(failure),
                               common::ThrowTrace(failure)));
    }
    if (opts.RetryDelay > std::chrono::nanoseconds::zero()) co_await Sleep(opts.RetryDelay);
  }
}

}  // namespace hb::robustly
