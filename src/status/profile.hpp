// Profiles of the agent itself, uploaded to the service once per interval
// when the option "profiling" asks for them ("cpu/30s").
//
// What each type means in this agent:
//   "cpu"   gperftools' CPU profiler over each interval; its output file, in a
//           private temporary directory, is read back and removed.
//   "heap"  tcmalloc's heap profile, only when the agent runs with tcmalloc
//           (LD_PRELOAD=libtcmalloc.so.4); otherwise refused at the start.
//   "tasks" the agent's own tasks: the name of every task running, one a line.
//   "block", "mutex", "threadcreate": refused. The agent runs all its tasks
//           on one thread and waits only in its event loop, so there is no
//           blocking, lock contention or thread creation of its own to sample.
#pragma once

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace hb::api {
class Client;
}  // namespace hb::api

namespace hb::status {

struct ProfileOption {
  std::string type;
  std::chrono::nanoseconds interval{0};
};

// Reads "<type>/<interval>" and checks that this agent can make the type.
// The errors are those Profile returns.
std::pair<ProfileOption, Error> ParseProfileOption(const std::string& option);

// Profiles and uploads for ever; returns only the error that stopped it (a
// bad option, or CPU profiling that would not start). A failed upload is
// logged and that interval's profile lost.
boost::asio::awaitable<Error> Profile(std::shared_ptr<api::Client> client, uint64_t host, std::string agentName,
                                      std::string option);

}  // namespace hb::status
