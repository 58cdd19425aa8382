// The agent's process-wide levelled log.
//
// A line reads: local date and time, "[TAG] ", at level INFO and above
// "pid[<process ID>] ", then the message, e.g.
//   2023/02/16 16:42:30 [INFO] pid[812] OS: linux 5.4.0-1045-aws
// At level SOURCE the caller's "file.cpp:123: " comes after the time.
//
// Print-style operations (Debug, Print, Warn, Fatal, Panic, Write) build the
// message like Sprint, the -f forms like Sprintf and the -ln forms like
// Sprintln (see format.hpp). Each operation records its caller's source
// position through its first parameter, so calls read like plain function
// calls: hb::log::Println("OS:", "linux", release);
#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "log/format.hpp"
#include "log/logfile.hpp"
#include "log/source_location.hpp"

namespace hb::log {

enum class LogLevel : int {
  Disabled = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,  // the initial level
  Verbose = 5,
  Debug = 6,
  Source = 7,  // as Debug, and lines carry the caller's source position
};

// "DISABLED" ... "SOURCE"; "LogLevel(<n>)" outside 0..7.
std::string LevelName(LogLevel level);
// Text form used by the formatter for %v and %s.
inline std::string to_string(LogLevel level) { return LevelName(level); }

// Clamps the level into 0..7 and makes it current. SOURCE also switches on
// source positions in the current line writer; any other level switches
// them off. Meant for start-up, before other threads log.
void SetLevel(LogLevel level);
inline void SetLevel(int level) { SetLevel(static_cast<LogLevel>(level)); }
LogLevel GetLevel();

// Thrown by the Panic operations; what() is the message without tag.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first value of a print-style call together with the caller's position.
// The default argument is evaluated where the implicit conversion happens,
// that is at the call of the logging operation.
struct ValueAt {
  template <class T>
    requires(!std::same_as<T, ValueAt>)
  ValueAt(const T& value, SourceLocation where = SourceLocation::current())
      : arg(detail::MakeArg(value)), where(where) {}

  detail::Arg arg;
  SourceLocation where;
};

// The format of a printf-style call together with the caller's position.
struct FormatAt {
  FormatAt(const char* format, SourceLocation where = SourceLocation::current())
      : format(format), where(where) {}
  FormatAt(std::string_view format, SourceLocation where = SourceLocation::current())
      : format(format), where(where) {}
  FormatAt(const std::string& format, SourceLocation where = SourceLocation::current())
      : format(format), where(where) {}

  std::string_view format;
  SourceLocation where;
};

// The level of a Write call together with the caller's position.
struct LevelAt {
  LevelAt(LogLevel level, SourceLocation where = SourceLocation::current())
      : level(level), where(where) {}
  LevelAt(int level, SourceLocation where = SourceLocation::current())
      : level(static_cast<LogLevel>(level)), where(where) {}

  LogLevel level;
  SourceLocation where;
};

namespace detail {

// Read without a lock on every call; it changes only during start-up.
inline std::atomic<int> currentLevel{static_cast<int>(LogLevel::Info)};

inline bool Enabled(int threshold) { return currentLevel.load(std::memory_order_relaxed) >= threshold; }

template <class... Ts>
std::string SprintFirst(const ValueAt& first, const Ts&... rest) {
  const std::array<Arg, 1 + sizeof...(Ts)> args{first.arg, MakeArg(rest)...};
  return SprintArgs(args);
}

template <class... Ts>
std::string SprintlnFirst(const ValueAt& first, const Ts&... rest) {
  const std::array<Arg, 1 + sizeof...(Ts)> args{first.arg, MakeArg(rest)...};
  return SprintlnArgs(args);
}

// Adds the tag (and the process ID at INFO and above) and writes the line.
void Emit(std::string_view tag, std::string_view message, const SourceLocation& where);

// Ends the process with status 1 at once: no exit handlers, no destructors
// that other threads might still depend on.
[[noreturn]] void ExitFatal();

template <class... Ts>
void LogPrint(int threshold, std::string_view tag, const ValueAt& first, const Ts&... rest) {
  if (Enabled(threshold)) Emit(tag, SprintFirst(first, rest...), first.where);
}

template <class... Ts>
void LogPrintf(int threshold, std::string_view tag, const FormatAt& format, const Ts&... args) {
  if (Enabled(threshold)) Emit(tag, Sprintf(format.format, args...), format.where);
}

template <class... Ts>
void LogPrintln(int threshold, std::string_view tag, const ValueAt& first, const Ts&... rest) {
  if (Enabled(threshold)) Emit(tag, SprintlnFirst(first, rest...), first.where);
}

// The Panic family writes at ERROR and above, always throws.
[[noreturn]] void PanicWith(std::string message, const SourceLocation& where);

}  // namespace detail

// Writes complete lines to one output, one write per line under its own lock,
// like Go's log.Logger: an optional prefix, the local date and time and the
// caller's source position when the flags ask for them, then the message,
// ended by a line feed when it has none.
class LineWriter {
 public:
  static constexpr unsigned Ldate = 1;       // 2023/02/16
  static constexpr unsigned Ltime = 2;       // 16:42:30
  static constexpr unsigned Lshortfile = 4;  // file.cpp:123:
  static constexpr unsigned LstdFlags = Ldate | Ltime;

  // Receives each complete line; errors are the sink's own business.
  using Sink = std::function<void(std::string_view line)>;

  LineWriter(Sink out, unsigned flags, std::string prefix = {});
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  unsigned Flags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(unsigned flags) { flags_.store(flags, std::memory_order_relaxed); }

  // Writes one line for the message; where names the logging call.
  void Output(std::string_view message, const SourceLocation& where);

  // These ignore the log level and add no tag.
  template <class... Ts>
  void Print(ValueAt first, const Ts&... rest) {
    Output(detail::SprintFirst(first, rest...), first.where);
  }
  void Print(SourceLocation where = SourceLocation::current()) { Output("", where); }
  template <class... Ts>
  void Printf(FormatAt format, const Ts&... args) {
    Output(Sprintf(format.format, args...), format.where);
  }
  template <class... Ts>
  void Println(ValueAt first, const Ts&... rest) {
    Output(detail::SprintlnFirst(first, rest...), first.where);
  }
  void Println(SourceLocation where = SourceLocation::current()) { Output("\n", where); }

  // Write the line, then end the process with status 1.
  template <class... Ts>
  [[noreturn]] void Fatal(ValueAt first, const Ts&... rest) {
    Print(first, rest...);
    detail::ExitFatal();
  }
  template <class... Ts>
  [[noreturn]] void Fatalf(FormatAt format, const Ts&... args) {
    Printf(format, args...);
    detail::ExitFatal();
  }
  template <class... Ts>
  [[noreturn]] void Fatalln(ValueAt first, const Ts&... rest) {
    Println(first, rest...);
    detail::ExitFatal();
  }

  // Write the line, then throw PanicError with the message.
  template <class... Ts>
  [[noreturn]] void Panic(ValueAt first, const Ts&... rest) {
    PanicLine(detail::SprintFirst(first, rest...), first.where);
  }
  template <class... Ts>
  [[noreturn]] void Panicf(FormatAt format, const Ts&... args) {
    PanicLine(Sprintf(format.format, args...), format.where);
  }
  template <class... Ts>
  [[noreturn]] void Panicln(ValueAt first, const Ts&... rest) {
    PanicLine(detail::SprintlnFirst(first, rest...), first.where);
  }

 private:
  [[noreturn]] void PanicLine(std::string message, const SourceLocation& where);

  const Sink out_;
  const std::string prefix_;
  std::atomic<unsigned> flags_;
  std::mutex mu_;
  std::string buf_;  // the line being built, under mu_
};

// The line writer in use; handed to code that logs without levels.
std::shared_ptr<LineWriter> CurrentWriter();

// Log to the rotated file at path (see logfile.hpp), keeping the flags of the
// current line writer. On failure nothing changes and the error is returned.
hb::Error UseLogfile(const std::string& path, const logfile::Options& opts);
// Log to the local syslog daemon (/dev/log) with priority 6 and the tag; lines
// keep the source position flag but carry no date and time.
hb::Error UseSyslog(std::string_view tag);
// As UseSyslog, with the daemon's socket at socketPath.
hb::Error UseSyslogAt(const std::string& socketPath, std::string_view tag);
// Log to standard error (the initial output), with date and time.
void UseStderr();
// Log to the file descriptor, with date and time. The descriptor stays the
// caller's; it must stay open while it is in use.
void UseOutput(int fd);
// Log to the sink (tests capture lines this way), with date and time.
void UseOutput(LineWriter::Sink sink);

// --- The levelled operations. -------------------------------------------

// DEBUG: written at level DEBUG (6) and above.
template <class... Ts>
void Debug(ValueAt first, const Ts&... rest) {
  detail::LogPrint(6, "DEBUG", first, rest...);
}
inline void Debug(SourceLocation where = SourceLocation::current()) {
  if (detail::Enabled(6)) detail::Emit("DEBUG", "", where);
}
template <class... Ts>
void Debugf(FormatAt format, const Ts&... args) {
  detail::LogPrintf(6, "DEBUG", format, args...);
}
template <class... Ts>
void Debugln(ValueAt first, const Ts&... rest) {
  detail::LogPrintln(6, "DEBUG", first, rest...);
}
inline void Debugln(SourceLocation where = SourceLocation::current()) {
  if (detail::Enabled(6)) detail::Emit("DEBUG", "\n", where);
}

// INFO: written at level INFO (4) and above.
template <class... Ts>
void Print(ValueAt first, const Ts&... rest) {
  detail::LogPrint(4, "INFO", first, rest...);
}
inline void Print(SourceLocation where = SourceLocation::current()) {
  if (detail::Enabled(4)) detail::Emit("INFO", "", where);
}
template <class... Ts>
void Printf(FormatAt format, const Ts&... args) {
  detail::LogPrintf(4, "INFO", format, args...);
}
template <class... Ts>
void Println(ValueAt first, const Ts&... rest) {
  detail::LogPrintln(4, "INFO", first, rest...);
}
inline void Println(SourceLocation where = SourceLocation::current()) {
  if (detail::Enabled(4)) detail::Emit("INFO", "\n", where);
}

// WARN: written at level WARN (3) and above.
template <class... Ts>
void Warn(ValueAt first, const Ts&... rest) {
  detail::LogPrint(3, "WARN", first, rest...);
}
inline void Warn(SourceLocation where = SourceLocation::current()) {
  if (detail::Enabled(3)) detail::Emit("WARN", "", where);
}
template <class... Ts>
void Warnf(FormatAt format, const Ts&... args) {
  detail::LogPrintf(3, "WARN", format, args...);
}
template <class... Ts>
void Warnln(ValueAt first, const Ts&... rest) {
  detail::LogPrintln(3, "WARN", first, rest...);
}
inline void Warnln(SourceLocation where = SourceLocation::current()) {
  if (detail::Enabled(3)) detail::Emit("WARN", "\n", where);
}

// FATAL: written at level FATAL (1) and above; then the process ends with
// status 1, also when the line was not written.
template <class... Ts>
[[noreturn]] void Fatal(ValueAt first, const Ts&... rest) {
  detail::LogPrint(1, "FATAL", first, rest...);
  detail::ExitFatal();
}
template <class... Ts>
[[noreturn]] void Fatalf(FormatAt format, const Ts&... args) {
  detail::LogPrintf(1, "FATAL", format, args...);
  detail::ExitFatal();
}
template <class... Ts>
[[noreturn]] void Fatalln(ValueAt first, const Ts&... rest) {
  detail::LogPrintln(1, "FATAL", first, rest...);
  detail::ExitFatal();
}

// Tagged FATAL, written at level ERROR (2) and above; then PanicError is
// thrown with the message, also when the line was not written.
template <class... Ts>
[[noreturn]] void Panic(ValueAt first, const Ts&... rest) {
  detail::PanicWith(detail::SprintFirst(first, rest...), first.where);
}
template <class... Ts>
[[noreturn]] void Panicf(FormatAt format, const Ts&... args) {
  detail::PanicWith(Sprintf(format.format, args...), format.where);
}
template <class... Ts>
[[noreturn]] void Panicln(ValueAt first, const Ts&... rest) {
  detail::PanicWith(detail::SprintlnFirst(first, rest...), first.where);
}

// At the given level, tagged with its name.
template <class... Ts>
void Write(LevelAt level, const Ts&... values) {
  if (detail::Enabled(static_cast<int>(level.level))) detail::Emit(LevelName(level.level), Sprint(values...), level.where);
}
template <class... Ts>
void Writef(LevelAt level, std::string_view format, const Ts&... args) {
  if (detail::Enabled(static_cast<int>(level.level))) {
    detail::Emit(LevelName(level.level), Sprintf(format, args...), level.where);
  }
}
template <class... Ts>
void Writeln(LevelAt level, const Ts&... values) {
  if (detail::Enabled(static_cast<int>(level.level))) {
    detail::Emit(LevelName(level.level), Sprintln(values...), level.where);
  }
}

// A logger object for code that takes one; it forwards to the operations above.
struct Logger {
  template <class... Ts>
  void Debug(ValueAt first, const Ts&... rest) const {
    ::hb::log::Debug(first, rest...);
  }
  template <class... Ts>
  void Debugf(FormatAt format, const Ts&... args) const {
    ::hb::log::Debugf(format, args...);
  }
  template <class... Ts>
  void Debugln(ValueAt first, const Ts&... rest) const {
    ::hb::log::Debugln(first, rest...);
  }
  template <class... Ts>
  void Print(ValueAt first, const Ts&... rest) const {
    ::hb::log::Print(first, rest...);
  }
  template <class... Ts>
  void Printf(FormatAt format, const Ts&... args) const {
    ::hb::log::Printf(format, args...);
  }
  template <class... Ts>
  void Println(ValueAt first, const Ts&... rest) const {
    ::hb::log::Println(first, rest...);
  }
  template <class... Ts>
  void Warn(ValueAt first, const Ts&... rest) const {
    ::hb::log::Warn(first, rest...);
  }
  template <class... Ts>
  void Warnf(FormatAt format, const Ts&... args) const {
    ::hb::log::Warnf(format, args...);
  }
  template <class... Ts>
  void Warnln(ValueAt first, const Ts&... rest) const {
    ::hb::log::Warnln(first, rest...);
  }
  template <class... Ts>
  [[noreturn]] void Fatal(ValueAt first, const Ts&... rest) const {
    ::hb::log::Fatal(first, rest...);
  }
  template <class... Ts>
  [[noreturn]] void Fatalf(FormatAt format, const Ts&... args) const {
    ::hb::log::Fatalf(format, args...);
  }
  template <class... Ts>
  [[noreturn]] void Fatalln(ValueAt first, const Ts&... rest) const {
    ::hb::log::Fatalln(first, rest...);
  }
  template <class... Ts>
  [[noreturn]] void Panic(ValueAt first, const Ts&... rest) const {
    ::hb::log::Panic(first, rest...);
  }
  template <class... Ts>
  [[noreturn]] void Panicf(FormatAt format, const Ts&... args) const {
    ::hb::log::Panicf(format, args...);
  }
  template <class... Ts>
  [[noreturn]] void Panicln(ValueAt first, const Ts&... rest) const {
    ::hb::log::Panicln(first, rest...);
  }
  template <class... Ts>
  void Write(LevelAt level, const Ts&... values) const {
    ::hb::log::Write(level, values...);
  }
  template <class... Ts>
  void Writef(LevelAt level, std::string_view format, const Ts&... args) const {
    ::hb::log::Writef(level, format, args...);
  }
  template <class... Ts>
  void Writeln(LevelAt level, const Ts&... values) const {
    ::hb::log::Writeln(level, values...);
  }
};

}  // namespace hb::log
