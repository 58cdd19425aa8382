// Host variables: an inventory of the host's configuration (kernel settings,
// memory-management settings, mount properties, swap, interface addresses)
// taken once after start-up and reported to the service, retried every 5 to
// 15 minutes until the service accepts it.
#pragma once

#include "collectors/roots.hpp"
#include "common/error.hpp"
#include "runtime/queue.hpp"
#include "status/checkin.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace hb::api {
class Client;
}  // namespace hb::api

namespace hb::ticker {
class Ticker;
}  // namespace hb::ticker

namespace hb::status {

namespace asio = boost::asio;

using Variables = std::map<std::string, std::string>;

// Limits of a tree walk and of what counts as a variable.
inline constexpr int kMaxVisited = 10000;
inline constexpr std::size_t kMaxValueFile = 201;  // bytes, newline included
inline constexpr std::size_t kMaxVariableName = 64;

// The one-line files under dir, named namePrefix + the path below dir with
// "/" turned into "." and scrubbed. With sizeCheck only files that report a
// size of 0 count (the kernel's settings files do). Symbolic links, devices,
// pipes and sockets are skipped, and so is everything whose name contains
// "secret". A tree of kMaxVisited entries or more gives no variables and the
// error "too many files".
std::pair<Variables, Error> GetVariablesFromPath(const std::string& dir, const std::string& namePrefix,
                                                 bool sizeCheck);

// The parts of the inventory, each read under `roots`; failures are logged
// and the part contributes nothing.
Variables GetKernelVariables(const collectors::Roots& roots);    // /proc/sys
Variables GetHugePageVariables(const collectors::Roots& roots);  // /sys/kernel/mm
// Mount points are stat'ed on the blocking pool, each within 300 ms.
asio::awaitable<Variables> GetMountVariables(collectors::Roots roots);
Variables GetSwapVariables(const collectors::Roots& roots);
Variables GetNetworkAddrVariables();

// The whole inventory, later parts overwriting earlier ones.
asio::awaitable<Variables> GetVariables(collectors::Roots roots);

// When the reporter's ticks come: the first firstAfter ticks after
// variables arrive, then every retryMin + r ticks, r drawn once per batch from
// [0, retrySpread).
struct VarsTiming {
  int64_t firstAfter = 5;
  int64_t retryMin = 300;
  int64_t retrySpread = 600;
};

// The reusable sender: batches the maps arriving on `vars` (with onlyChanged,
// only values that differ from those handed to the API before), sends the
// batch on a tick of `oneSec` and keeps retrying until it is accepted.
// Returns when the queue is closed and everything was sent, or when the ticks
// end. Reports as "SendVarsToAPI".
asio::awaitable<void> SendVarsToAPI(Queue<Variables> vars, std::shared_ptr<api::Client> client, uint64_t host,
                                    std::shared_ptr<ticker::Ticker> oneSec, bool onlyChanged, VarsTiming timing = {});

// Takes the inventory, adds the extra variables (which win) and sends it.
asio::awaitable<void> ReportHostVariables(std::shared_ptr<api::Client> client, Variables extra, uint64_t host,
                                          std::shared_ptr<ticker::Ticker> oneSec, collectors::Roots roots,
                                          VarsTiming timing = {});

}  // namespace hb::status
