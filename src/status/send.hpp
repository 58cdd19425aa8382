// The API half of check-in: once a minute the whole task status table goes to
// the service with the agent's process ID, version and start time, and the
// agent announces its start and its end with events.
#pragma once

#include "runtime/queue.hpp"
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

namespace hb::status {

namespace asio = boost::asio;

// The build's source revision: the text after the last blank of the build
// version, or "" when there is none (or the blank comes first).
std::string ShaOf(std::string_view buildVersion);

// Fills the status every check-in sends and remembers the agent name and the
// client the check-ins go through.
void Setup(const std::string& agentName, const std::string& version, std::string_view buildVersion,
           std::shared_ptr<api::Client> client);

// One check-in with every task's state; failures are logged, never retried.
asio::awaitable<void> Send(uint64_t host);

// The check-in after `now`: the next multiple of the period (now itself when
// on one) plus a second within the period derived from that time and the
// seed, so each agent keeps its own second of the minute.
Ts NextCheckin(Ts now, uint32_t seed, uint32_t period = 60);

// The seed of an agent's check-in second: the low 32 bits of the stable
// identifier of "token:host".
uint32_t CheckinSeed(const std::string& token, uint64_t host);

// Checks in at the first tick, then once per period at the agent's own
// second, until the tick queue closes. The period is a minute; tests shorten
// it.
asio::awaitable<void> SendLoop(std::string token, uint64_t host, Queue<std::chrono::system_clock::time_point> ticks,
                               uint32_t period = 60);

// The "Agent Startup" and "Agent Shutdown" events. Failures are logged and
// the event dropped.
asio::awaitable<void> SendStartupEvent(std::shared_ptr<api::Client> client, uint64_t host, std::string agentName,
                                       std::string version);
asio::awaitable<void> SendShutdownEvent(std::shared_ptr<api::Client> client, uint64_t host, std::string message);

}  // namespace hb::status
