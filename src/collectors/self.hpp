// The agent's figures about itself (its API traffic, the ticks its tasks
// missed) and two host facts read at start-up (the kernel release, whether
// the agent has the privileges it needs).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "runtime/queue.hpp"
#include "status/checkin.hpp"
#include "telemetry/sample.hpp"
#include "telemetry/ts.hpp"
#include "ticker/ticker.hpp"

namespace hb::collectors {

namespace asio = boost::asio;

// What the API clients have sent since start, added up over all clients.
struct ApiTraffic {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytesSent;  // by request key
};
using ApiTrafficFunc = std::function<ApiTraffic()>;

// The API traffic metrics of one sample: the totals, the bytes per key, and
// what the totals grew by since the previous sample (only when they grew).
class ApiTrafficMetrics {
 public:
  explicit ApiTrafficMetrics(std::string_view agentName);
  Sample Take(const ApiTraffic& traffic, uint64_t host, Ts ts);

 private:
  std::string prefix_;  // "agents.<agent>.api."
  uint64_t requests_ = 0;
  uint64_t bytes_ = 0;
};

// One sample of API traffic per tick until the tick queue closes.
asio::awaitable<void> GetApiTraffic(Queue<Sample> out, uint64_t host, std::string agentName,
                                    Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state,
                                    ApiTrafficFunc traffic);

// The ticks the watched tickers' subscribers lost: the total, and per
// subscriber whenever a ticker's total changed.
class MissedTicks {
 public:
  MissedTicks(std::string_view agentName, std::vector<std::shared_ptr<ticker::Ticker>> tickers);
  // The sample of one check; nothing once every ticker has stopped.
  std::optional<Sample> Check(uint64_t host, Ts ts);

 private:
  struct Watched {
    std::shared_ptr<ticker::Ticker> ticker;
    int64_t lastDropped = 0;
    bool stopped = false;
  };
  std::string agent_;  // scrubbed
  std::vector<Watched> watched_;
  std::size_t running_;
};

// Checks the tickers once a second on a timer of its own, until they have
// all stopped. Reports no check-in per sample.
asio::awaitable<void> GetMissedMultiticks(Queue<Sample> out, uint64_t host, std::string agentName,
                                          std::vector<std::shared_ptr<ticker::Ticker>> tickers);

// The kernel release, up to its first line end.
std::pair<std::string, hb::Error> GetOsRelease(const std::string& path = "/proc/sys/kernel/osrelease");

// Privilege levels the agent asks about.
enum class Privilege : uint8_t { None = 0, Admin = 1, RawNetwork = 2, Debug = 4 };

// Whether a process with this effective user ID and /proc/<pid>/status text
// (none when it could not be read) has the privilege: root has every one;
// raw network access also comes with capability 13 in the effective set.
bool HasPrivilege(uint8_t level, uid_t euid, std::optional<std::string_view> status);
bool CurrentProcessHasPrivileges(uint8_t level);

}  // namespace hb::collectors
