// The OOM-killer watcher: reads the kernel's message log without blocking,
// woken by the event loop when records are ready, and posts an "Out of
// Memory Killer" event, naming the killed process, each time a wake-up begins
// with the kernel's report that it invoked the OOM killer.
#pragma once

#include "api/records.hpp"
#include "collectors/roots.hpp"
#include "events/kmsg.hpp"
#include "runtime/signal.hpp"
#include "telemetry/ts.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hb::api {
class Client;
}  // namespace hb::api

namespace hb::events {

namespace asio = boost::asio;

// What one wake-up has read so far, and what to do after a failed read.
class OomWakeup {
 public:
  enum class Next {
    ReadOn,        // read the next record at once
    WaitThenRead,  // the kill report may still come: wait, then read again
    Stop,          // done with this wake-up
    EndWatcher,    // woken with nothing to read: give up for good
  };

  // Starts a wake-up at `now`, forgetting the previous one.
  void Begin(Ts now);
  // One whole record, in the order read.
  void TakeRecord(std::string_view record);
  // A read that failed with errno `err`.
  Next TakeReadError(int err);

  bool InvocationSeen() const { return invoked_; }
  // The event of this wake-up's invocation.
  api::Event MakeEvent(uint64_t host) const;
  // "?" for what is not known.
  std::string ProgramText() const { return killed_.program.empty() ? "?" : killed_.program; }
  std::string PidText() const { return killed_.pid.empty() ? "?" : killed_.pid; }

 private:
  uint64_t wakeups_ = 0;
  bool overrunLogged_ = false;
  // Per wake-up.
  Ts start_;
  int index_ = 0;
  bool invoked_ = false;
  bool waited_ = false;
  KilledProcess killed_;
};

struct OomWatchOptions {
  // The kernel log is the file "kmsg" of the device tree.
  collectors::Roots roots;
  // How long to wait once for a kill report that has not come yet.
  std::chrono::milliseconds lateRecordWait{1000};
};

// Watches until a failure ends it or `stop` closes; never throws.
asio::awaitable<void> DetectOomEvents(std::shared_ptr<api::Client> client, uint64_t host, Signal stop,
                                      OomWatchOptions options = {});

}  // namespace hb::events
