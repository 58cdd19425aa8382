/*
 * Writes fatal log lines and ends the process without exit handlers; CatchPanic arms a watchdog
 * before logging, so a blocked write still ends the process after 5 seconds.
 */
#include "log/fatal.hpp"

#include "common/exception_trace.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace hb::common {

void logFatal(const hb::log::SourceLocation& where, const std::string& message) {
  if (log::GetLevel() < log::LogLevel::Fatal) return;
  log::CurrentWriter()->Output(log::Sprintf("[%s] pid[%d] %s", "FATAL", ::getpid(), message), where);
}

void StartExitWatchdog(int status) {
  std::thread([status] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(status);
  }).detach();
}

// No exit handlers or destructors: other threads may still be running.
void ExitNow(int status) { _exit(status); }

void CatchPanic(std::exception_ptr failure, hb::log::SourceLocation where) {
  if (!failure) return;
  // Armed first, because logFatal may block and the watchdog then ends the process.
  StartExitWatchdog(125);
  logFatal(where, log::Sprintln("PANIC:", DescribeException(failure), ThrowTrace(failure)));
  ExitNow(125);
}

}  // namespace hb::common
