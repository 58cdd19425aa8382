// Fatal exits with a chosen status, and the last-resort handler of the main
// task. Both end the process even when the log line cannot be written: a
// watchdog thread ends it after 5 seconds should the write block.
// Built with the logger it writes through, so that hb_common stays below it.
#pragma once

#include "log/log.hpp"
#include "log/source_location.hpp"

#include <exception>
#include <string>

namespace hb::common {

// The exit status, with the position of the call for the log line.
struct StatusAt {
  StatusAt(int s, hb::log::SourceLocation w = hb::log::SourceLocation::current()) : status(s), where(w) {}
  int status;
  hb::log::SourceLocation where;
};

// Writes "[FATAL] pid[N] " and the message (always with the process ID) when
// the log level is at least FATAL, naming `where` as the source position.
void logFatal(const hb::log::SourceLocation& where, const std::string& message);

// Starts a thread that ends the process with `status` after 5 seconds.
void StartExitWatchdog(int status);

[[noreturn]] void ExitNow(int status);

// Logs the values (joined like Println) as a fatal line and ends the process
// with the status.
template <class... Ts>
[[noreturn]] void Fatalln(StatusAt status, const Ts&... values) {
  StartExitWatchdog(status.status);
  logFatal(status.where, log::Sprintln(values...));
  ExitNow(status.status);
}

// For the main task's way out: when it leaves through an unexpected failure
// (`failure` non-null), logs "PANIC:", the failure and the stack trace of the
// place that threw, and ends the process with status 125. Does nothing
// otherwise.
void CatchPanic(std::exception_ptr failure,
                hb::log::SourceLocation where = hb::log::SourceLocation::current());

}  // namespace hb::common
