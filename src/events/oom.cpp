/*
 * Watches the kernel message log for OOM-killer reports and posts one event per matching wake-up.
 * DetectOomEvents opens the log, moves to its end and makes it non-blocking. It then waits for
 * readability or stop. Each wake-up resets an OomWakeup. Drain reads until a read fails, feeding
 * whole records from a KmsgSplitter that persists across wake-ups. After each failed read,
 * TakeReadError decides whether to read on, wait once for a late kill report, end the wake-up, or
 * end the watcher. A wake-up whose first record holds the invocation marker leads to a post.
 */
#include "events/oom.hpp"

#include "api/client.hpp"
#include "api/services.hpp"
#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"
#include "telemetry/scrub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

namespace hb::events {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The longest record the kernel hands out, so that no record is refused as
// too long for the buffer.
constexpr std::size_t kReadBuffer = 8192;

}  // namespace

// wakeups_ and overrunLogged_ are deliberately left alone, so they span the whole watch.
void OomWakeup::Begin(Ts now) {
  ++wakeups_;
  start_ = now;
  index_ = 0;
  invoked_ = false;
  waited_ = false;
  killed_ = {};
}

void OomWakeup::TakeRecord(std::string_view record) {
  if (log::GetLevel() >= log::LogLevel::Debug) {
    // Parsing here is only for the debug line; an unparsable record shows its first line instead.
    std::optional<KmsgRecord> parsed = ParseKmsgRecord(record);
    std::string_view message = parsed ? std::string_view(parsed->message) : text::FirstLine(record);
    log::Debugf("KMSG [%d/%d]: %s", wakeups_, index_, message);
  }
  // Only a wake-up that begins with the invocation is one of the killer's.
  if (index_ == 0) {
    invoked_ = record.find(kOomInvokedMarker) != std::string_view::npos;
  } else if (invoked_ && killed_.program.empty()) {
    // The search stops once a program name is known, so the first complete kill report wins. A
    // record that yields only a pid keeps the search going.
    FindKilledProcess(record, killed_);
  }
  ++index_;
}

OomWakeup::Next OomWakeup::TakeReadError(int err) {
  // An overrun always reads on, whatever this wake-up has seen.
  if (err == EPIPE) {
    // The kernel overwrote records we had not read yet; the next read gives
    // the oldest one it still has.
    if (!overrunLogged_) {
      overrunLogged_ = true;
      log::Warnln("detectOomEvents: kernel log records were overwritten before they could be read; reading on");
    } else {
      log::Debugln("detectOomEvents: kernel log overrun, reading on");
    }
    return Next::ReadOn;
  }
  // Example: invocation record, then EAGAIN, gives WaitThenRead; a second EAGAIN finds waited_ set
  // and gives Stop, so the wait happens at most once per wake-up.
  if (waited_ || !killed_.program.empty()) return Next::Stop;
  if (!invoked_) {
    // EAGAIN before any record means readiness was signalled with nothing to read.
    if (err == EAGAIN && index_ == 0) {
      log::Warnln("detectOomEvents: first Read failed with EAGAIN");
      return Next::EndWatcher;
    }
    return Next::Stop;
  }
  waited_ = true;
  return Next::WaitThenRead;
}

api::Event OomWakeup::MakeEvent(uint64_t host) const {
  api::Event e;
  e.Start = start_.value;
  e.UUID = common::Rand();
  e.Host = host;
  e.Type = "Out of Memory Killer";
  // The metric exists only when the program name is known; the name is scrubbed into a metric
  // component.
  if (!killed_.program.empty()) e.Metric = "os.ps." + ScrubMetricNameComponent(killed_.program) + ".bytes_resident_mem";
  e.Level = "crit";
  e.Message = "OOM killed process " + ProgramText() + " PID " + PidText();
  return e;
}

namespace {

// Waits up to a second for the stop signal: true when the agent is stopping.
asio::awaitable<bool> StoppingWithin(Signal stop, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Index 1 of the variant is the stop signal, so true means stop came before the timer.
  auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.Wait());
  co_return first.index() == 1;
}

// Exceptions from the post are caught, so a failed post is only logged and never ends the watcher.
asio::awaitable<void> PostOomEvent(api::Client& client, const OomWakeup& wakeup, uint64_t host) {
  api::Event event = wakeup.MakeEvent(host);
  Error err;
  try {
    api::Reply reply = co_await client.Events.Create(event);
    err = reply.err;
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  if (err) {
    log::Warnf("OOM Killer event for process %s PID %s could not be sent: %s", wakeup.ProgramText(), wakeup.PidText(),
               err);
  } else {
    log::Printf("OOM Killer event sent for process %s PID %s", wakeup.ProgramText(), wakeup.PidText());
  }
}

// Reads what is ready; false when the watcher must end.
asio::awaitable<bool> Drain(int fd, OomWakeup& wakeup, KmsgSplitter& splitter, std::vector<char>& buf,
                            std::chrono::milliseconds lateRecordWait) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      const int err = errno;
      // An interrupted read is retried with no change to the wake-up state.
      if (err == EINTR) continue;
      switch (wakeup.TakeReadError(err)) {
        case OomWakeup::Next::ReadOn: continue;
        case OomWakeup::Next::WaitThenRead: co_await Sleep(lateRecordWait); continue;
        case OomWakeup::Next::Stop: co_return true;
        case OomWakeup::Next::EndWatcher: co_return false;
      }
      // Reached only by a Next value outside the four cases; it ends the wake-up.
      co_return true;
    }
    if (n == 0) {
      // Only a pipe standing in for the device ends; do not spin on it.
      co_await Sleep(std::chrono::seconds(1));
      // End of input ends this wake-up but not the watcher.
      co_return true;
    }
    // One read may complete zero or several records; a cut record waits in the splitter for a
    // later read.
    for (const std::string& record : splitter.Feed({buf.data(), static_cast<std::size_t>(n)})) {
      wakeup.TakeRecord(record);
    }
  }
}

}  // namespace

asio::awaitable<void> DetectOomEvents(std::shared_ptr<api::Client> client, uint64_t host, Signal stop,
                                      OomWatchOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string path = options.roots.Path(collectors::Root::Dev, "kmsg");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The normal outcome without the right to read the kernel log.
    log::Debugln("detectOomEvents: cannot open /dev/kmsg:", Error::FromErrno("open " + path, errno));
    co_return;
  }
  // Only records written from now on; a pipe has no past and refuses.
  ::lseek(fd, 0, SEEK_END);
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking is what lets Drain's loop end on EAGAIN instead of blocking the executor.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    log::Warnln("detectOomEvents: SetNonblock failed:", Error::FromErrno("fcntl", errno));
    ::close(fd);
    co_return;
  }
  asio::posix::stream_descriptor kmsg(ex);
  boost::system::error_code ec;
  // On failure the descriptor is closed here before returning.
  kmsg.assign(fd, ec);
  if (ec) {
    log::Warnln("detectOomEvents: EpollCtl failed:", ec.message());
    ::close(fd);
    co_return;
  }

  OomWakeup wakeup;
  KmsgSplitter splitter;
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto woken = co_await (kmsg.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                           stop.Wait());
    if (woken.index() == 1) break;
    // A failed wait gives stop one second. If stop arrives, the failure counts as shutdown and is
    // not logged; either way the watcher ends.
    if (auto [err] = std::get<0>(woken); err) {
      const bool stopping = co_await StoppingWithin(stop, std::chrono::seconds(1));
      if (!stopping) {
        log::Warnf("detectOomEvents: EpollWait failed nevents=%d fd=%d kmsgFd=%d err=%d [%s] (%s)", 0, -1, fd,
                   err.value(), err.category().name(), err.message());
      }
      break;
    }
    wakeup.Begin(Ts::Now());
    const bool goOn = co_await Drain(fd, wakeup, splitter, buf, options.lateRecordWait);
    if (!goOn) break;
    // The event is posted even when no kill report was found; program and PID then read "?".
    if (wakeup.InvocationSeen()) co_await PostOomEvent(*client, wakeup, host);
  }
  // The close error is ignored.
  kmsg.close(ec);
}

}  // namespace hb::events
