// Exponential back-off for repeated failure lines: a collector that fails on
// every tick writes its first failure at once, and while failures continue,
// lines come no more often than after 2, 4, 8, ... seconds, the gap growing to
// 2^maxFailCount seconds and staying there. The first success resets it.
//
// All time decisions use the times the caller passes (the tick times), never
// the clock, so the schedule follows the ticks and tests can drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace hb::collectors {

using Time = std::chrono::system_clock::time_point;

// Where a logger's lines go: called with the logger's prefix and the error's
// text. The collectors write them with WarnLogger.
using ExpLogFunc = std::function<void(const std::string& prefix, const std::string& error)>;

// Writes "<prefix> <error>" at warning level.
ExpLogFunc WarnLogger();

class ExpLogger {
 public:
  virtual ~ExpLogger() = default;

  // Counts a failure at t and writes it when t is strictly after the time
  // the back-off allows the next line.
  virtual void Error(Time t, const hb::Error& err) = 0;
  // Just after the first failure this logger has ever seen: lets a caller
  // dump a file's content once for diagnosis.
  virtual bool IsFirstError() const = 0;
  // After a success: the next failure is written at once.
  virtual void Reset() = 0;
  // With err: Error(t, err) and false. Without: Reset() and true.
  virtual bool VerifyNoError(Time t, const hb::Error& err) = 0;
  // When !ok: Error(t, "operation failed.") and false. Else Reset() and true.
  virtual bool VerifySuccess(Time t, bool ok) = 0;
};

// A logger whose lines start with prefix (such as "proc-stat/open:"), whose
// back-off level is capped at maxFailCount, writing through logger.
std::unique_ptr<ExpLogger> NewExpLogger(std::string prefix, int maxFailCount, ExpLogFunc logger);

// The back-off level of every collector logger: gaps up to 1024 seconds.
inline constexpr int kMaxFailCount = 10;

}  // namespace hb::collectors
