/*
 * Holds one process-wide LineWriter in a mutex-guarded slot that starts out writing to standard
 * error with date and time. The Use functions wrap a new sink in a fresh writer and swap it in,
 * taking flags from the current writer so the source-position bit set by SetLevel carries over.
 * Every levelled call ends in Emit, which adds the tag and, at INFO and above, the process ID,
 * then passes the text to the current writer's Output. Output builds one complete line under the
 * writer's lock and hands it to the sink. The syslog sink adds its own header and reconnects once
 * when a send fails.
 */
#include "log/log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

namespace hb::log {

namespace {

// The line writer in use. Lines take a copy under the lock, so replacing it
// never pulls the writer out from under a line being written.
struct WriterSlot {
  std::mutex mu;
  std::shared_ptr<LineWriter> writer;
};

// Loops because write may accept fewer bytes than asked; it retries on EINTR, and any other error
// drops the rest of the line.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed log line is lost
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The sink captures only the descriptor number; it neither owns nor closes it.
LineWriter::Sink FdSink(int fd) {
  return [fd](std::string_view line) { WriteAll(fd, line); };
}

WriterSlot& Slot() {
  // Never destroyed: threads may still log while the process exits.
  static WriterSlot* slot = [] {
    auto* s = new WriterSlot;
    s->writer = std::make_shared<LineWriter>(FdSink(STDERR_FILENO), LineWriter::LstdFlags);
    return s;
  }();
  return *slot;
}

// The old writer is freed here only if no line still holds a copy from CurrentWriter; otherwise it
// lives until that line finishes.
void Replace(std::shared_ptr<LineWriter> writer) {
  WriterSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  slot.writer = std::move(writer);
}

// Keeps just the source-position bit, so a new writer follows the level without inheriting the old
// writer's date and time bits.
unsigned SourceFlag() { return CurrentWriter()->Flags() & LineWriter::Lshortfile; }

// Collects digits least significant first, then appends them reversed, zero-padding up to width:
// value 7 with width 2 fills buf with "70" and appends "07".
void AppendDigits(std::string& out, int value, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) out += buf[--n];
}

// "16:42:30"
void AppendClock(std::string& out, const std::tm& tm) {
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
}

// "src/log/log.cpp" gives "log.cpp"; a path with no slash is returned whole.
std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A connection to the local syslog daemon in the daemon's local format:
// "<6>Feb 16 16:42:30 tag[pid]: message\n".
class SyslogConnection {
 public:
  SyslogConnection(std::vector<std::string> paths, std::string tag) : paths_(std::move(paths)), tag_(std::move(tag)) {}
  SyslogConnection(const SyslogConnection&) = delete;
  SyslogConnection& operator=(const SyslogConnection&) = delete;
  ~SyslogConnection() { Disconnect(); }

  // Datagram sockets first, then stream sockets, at each known path.
  hb::Error Connect() {
    // Closes any earlier socket so a reconnect does not keep two descriptors.
    Disconnect();
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
      for (const std::string& path : paths_) {
        sockaddr_un addr{};
        // A path must leave room for a terminating zero; addr was zero-filled, so the copy stays
        // terminated.
        if (path.size() >= sizeof addr.sun_path) continue;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
          fd_ = fd;
          return {};
        }
        ::close(fd);
      }
    }
    return hb::Error("Unix syslog delivery error");
  }

  // One attempt, then one more on a fresh connection.
  void Write(std::string_view line) {
    const std::string msg = Format(line);
    // Hits the socket again only when one is open; a failed send or no socket leads to one
    // reconnect, and if that fails the line is dropped.
    if (fd_ >= 0 && Send(msg)) return;
    if (Connect()) return;
    (void)Send(msg);
  }

 private:
  std::string Format(std::string_view line) const {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string out = "<6>";
    // localtime_r gives tm_mon in 0..11, so it indexes kMonths directly.
    out += kMonths[tm.tm_mon];
    out += ' ';
    // Pads the day to two columns: the 5th reads "Feb  5".
    if (tm.tm_mday < 10) out += ' ';
    AppendDigits(out, tm.tm_mday, 1);
    out += ' ';
    AppendClock(out, tm);
    out += ' ';
    out += tag_;
    out += '[';
    out += std::to_string(::getpid());
    out += "]: ";
    out += line;
    if (line.empty() || line.back() != '\n') out += '\n';
    return out;
  }

  bool Send(std::string_view msg) {
    while (!msg.empty()) {
      // MSG_NOSIGNAL makes a send on a closed stream socket fail with an error instead of raising
      // SIGPIPE.
      const ssize_t n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      msg.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::vector<std::string> paths_;
  const std::string tag_;
  int fd_ = -1;
};

hb::Error UseSyslogPaths(std::vector<std::string> paths, std::string_view tag) {
  std::string name(tag);
  // program_invocation_name is the GNU libc name the program was started with.
  if (name.empty()) name = program_invocation_name;
  auto conn = std::make_shared<SyslogConnection>(std::move(paths), std::move(name));
  // Connects before replacing, so on failure the current writer stays in use.
  if (hb::Error err = conn->Connect()) return err;
  // The daemon stamps each message itself.
  Replace(std::make_shared<LineWriter>([conn](std::string_view line) { conn->Write(line); }, SourceFlag()));
  return {};
}

}  // namespace

std::string LevelName(LogLevel level) {
  static constexpr const char* kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  const int n = static_cast<int>(level);
  // An out-of-range value such as 9 gives "LogLevel(9)".
  if (n < 0 || n > 7) return "LogLevel(" + std::to_string(n) + ")";
  return kNames[n];
}

void SetLevel(LogLevel level) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Level 12 becomes SOURCE (7) and -3 becomes DISABLED (0).
  const int n = std::clamp(static_cast<int>(level), 0, 7);
  detail::currentLevel.store(n, std::memory_order_relaxed);
  // Changes flags on the writer current now; a writer installed later picks up the bit through
  // SourceFlag.
  const std::shared_ptr<LineWriter> writer = CurrentWriter();
  unsigned flags = writer->Flags() & ~LineWriter::Lshortfile;
  if (n == static_cast<int>(LogLevel::Source)) flags |= LineWriter::Lshortfile;
  writer->SetFlags(flags);
}

LogLevel GetLevel() { return static_cast<LogLevel>(detail::currentLevel.load(std::memory_order_relaxed)); }

LineWriter::LineWriter(Sink out, unsigned flags, std::string prefix)
    : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags) {}

void LineWriter::Output(std::string_view message, const SourceLocation& where) {
  // Read before taking the lock, so the stamp is the time of the call, not of getting the lock.
  const auto now = std::chrono::system_clock::now();
  const unsigned flags = Flags();
  // buf_ is shared by every line of this writer, so building it and calling the sink both happen
  // under mu_.
  std::lock_guard lock(mu_);
  buf_.clear();
  buf_ += prefix_;
  if (flags & (Ldate | Ltime)) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&secs, &tm);
    if (flags & Ldate) {
      AppendDigits(buf_, tm.tm_year + 1900, 4);
      buf_ += '/';
      AppendDigits(buf_, tm.tm_mon + 1, 2);
      buf_ += '/';
      AppendDigits(buf_, tm.tm_mday, 2);
      buf_ += ' ';
    }
    if (flags & Ltime) {
      AppendClock(buf_, tm);
      buf_ += ' ';
    }
  }
  if (flags & Lshortfile) {
    buf_ += BaseName(where.file_name());
    buf_ += ':';
    buf_ += std::to_string(where.line());
    buf_ += ": ";
  }
  buf_ += message;
  // A message that already ends in a line feed, as from the -ln forms, gets no second one.
  if (message.empty() || message.back() != '\n') buf_ += '\n';
  out_(buf_);
}

void LineWriter::PanicLine(std::string message, const SourceLocation& where) {
  // Writes first so the line is out even if nothing catches the exception.
  Output(message, where);
  throw PanicError(message);
}

std::shared_ptr<LineWriter> CurrentWriter() {
  WriterSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  return slot.writer;
}

hb::Error UseLogfile(const std::string& path, const logfile::Options& opts) {
  auto [file, err] = logfile::New(path, opts);
  if (err) return err;
  // std::function needs a copyable callable, so the file moves into a shared_ptr the lambda can
  // copy.
  std::shared_ptr<logfile::LogFileWriter> shared = std::move(file);
  const unsigned flags = CurrentWriter()->Flags();
  Replace(std::make_shared<LineWriter>([shared](std::string_view line) { (void)shared->Write(line); }, flags));
  return {};
}

hb::Error UseSyslog(std::string_view tag) { return UseSyslogPaths({"/dev/log", "/var/run/syslog", "/var/run/log"}, tag); }

hb::Error UseSyslogAt(const std::string& socketPath, std::string_view tag) { return UseSyslogPaths({socketPath}, tag); }

void UseStderr() { UseOutput(STDERR_FILENO); }

void UseOutput(int fd) { UseOutput(FdSink(fd)); }

void UseOutput(LineWriter::Sink sink) {
  Replace(std::make_shared<LineWriter>(std::move(sink), LineWriter::LstdFlags | SourceFlag()));
}

namespace detail {

void Emit(std::string_view tag, std::string_view message, const SourceLocation& where) {
  std::string line;
  line.reserve(tag.size() + message.size() + 24);
  line += '[';
  line += tag;
  line += "] ";
  // At INFO (4) and above the process ID follows the tag.
  if (currentLevel.load(std::memory_order_relaxed) >= static_cast<int>(LogLevel::Info)) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
  line += message;
  CurrentWriter()->Output(line, where);
}

// _exit skips atexit handlers and does not flush stdio buffers.
void ExitFatal() { ::_exit(1); }

void PanicWith(std::string message, const SourceLocation& where) {
  // Checks the ERROR threshold but tags the line FATAL; the throw happens either way.
  if (Enabled(static_cast<int>(LogLevel::Error))) Emit("FATAL", message, where);
  throw PanicError(message);
}

}  // namespace detail
}  // namespace hb::log
