/*
 * Holds a process-wide template status that Setup fills. Each check-in copies the process details,
 * agent name and client from it, then adds the current task table. SendLoop drives Send from a
 * tick queue and skips ticks until the next check-in time, which NextCheckin computes from a
 * per-agent seed. The startup and shutdown events are separate one-shot requests.
 */
#include "status/send.hpp"

#include "api/client.hpp"
#include "common/ids.hpp"
#include "log/log.hpp"
#include "status/checkin.hpp"

#include <unistd.h>

#include <mutex>

namespace hb::status {
namespace {

// What every check-in sends besides the tasks, and where it goes.
struct Template {
  std::mutex mu;
  api::AgentStatus status;
  std::string agentName;
  std::shared_ptr<api::Client> client;
};

Template& TheTemplate() {
  static Template* t = new Template;  // check-ins may run while the process exits
  return *t;
}

api::Event AgentEvent(uint64_t host, std::string type, std::string message) {
  api::Event e;
  e.Start = Ts::Now().value;
  e.UUID = common::Rand();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

std::string ShaOf(std::string_view buildVersion) {
  const auto blank = buildVersion.rfind(' ');
  // For example, "1.4.2 abc123" gives "abc123", while "abc123" (no blank) and " abc123" (blank
  // first) give "".
  if (blank == std::string_view::npos || blank == 0) return "";
  return std::string(buildVersion.substr(blank + 1));
}

void Setup(const std::string& agentName, const std::string& version, std::string_view buildVersion,
           std::shared_ptr<api::Client> client) {
  const std::string sha = ShaOf(buildVersion);
  const Ts now = Ts::Now();
  auto& t = TheTemplate();
  std::lock_guard lock(t.mu);
  // Setup resets the whole template, so calling it again drops any field not set below.
  t.status = api::AgentStatus{};
  t.status.Pid = ::getpid();
  t.status.Version = version;
  t.status.Started = now.value;
  t.status.Ts = now.value;
  t.status.Sha = sha;
  t.agentName = agentName;
  t.client = std::move(client);
}

asio::awaitable<void> Send(uint64_t host) {
  api::AgentStatus status;
  std::string agentName;
  std::shared_ptr<api::Client> client;
  {
    auto& t = TheTemplate();
    std::lock_guard lock(t.mu);
    t.status.Ts = Ts::Now().value;
    status = t.status;
    agentName = t.agentName;
    client = t.client;
  }
  if (!client) {
    log::Warnln("checkin failed:", "no API client set up");
    co_return;
  }
  for (const AgentTaskStatus& task : Tasks()) {
    // Task times are narrowed to 32 bits for the API.
    status.Tasks.push_back({task.Name, task.Status, task.Event, static_cast<uint32_t>(task.Ts)});
  }
  api::Reply reply = co_await client->Agents.CheckIn(host, agentName, std::move(status));
  if (reply.err) {
    log::Warnln("checkin failed:", reply.err);
    co_return;
  }
  // A request without a transport error can still return a non-200 status, which also counts as a
  // failed check-in.
  if (reply.resp && reply.resp->statusCode != 200) {
    log::Warnln("checkin failed with http status", reply.resp->statusCode, reply.resp->status);
    co_return;
  }
  log::Println("checkin OK");
}

Ts NextCheckin(Ts now, uint32_t seed, uint32_t period) { return now.Ceil(period).RandomlyWithinNext(period, seed); }

uint32_t CheckinSeed(const std::string& token, uint64_t host) {
  // The same token and host always give the same seed, so an agent keeps its check-in second
  // across restarts.
  return static_cast<uint32_t>(common::IDFromString(log::Sprintf("%s:%d", token, host)));
}

asio::awaitable<void> SendLoop(std::string token, uint64_t host, Queue<std::chrono::system_clock::time_point> ticks,
                               uint32_t period) {
  const uint32_t seed = CheckinSeed(token, host);
  // Zero means no check-in has happened yet, so the first tick always sends. After that, ticks
  // earlier than the computed second are ignored.
  uint32_t next = 0;
  for (;;) {
    auto tick = co_await ticks.Receive();
    if (!tick) break;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count();
    if (next != 0 && static_cast<uint32_t>(secs) < next) continue;
    co_await Send(host);
    // The next time is computed from the clock after Send returns, not from the tick.
    next = NextCheckin(Ts::Now(), seed, period).value;
    log::Debugln("\tCheckin done! Go again at", next);
  }
}

asio::awaitable<void> SendStartupEvent(std::shared_ptr<api::Client> client, uint64_t host, std::string agentName,
                                       std::string version) {
  api::Event event = AgentEvent(host, "Agent Startup", log::Sprintf("%s starting version %s", agentName, version));
  api::Reply reply = co_await client->Events.Create(event);
  if (reply.err) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

asio::awaitable<void> SendShutdownEvent(std::shared_ptr<api::Client> client, uint64_t host, std::string message) {
  log::Println("sending shutdown event");
  api::Event event = AgentEvent(host, "Agent Shutdown", std::move(message));
  api::Reply reply = co_await client->Events.Create(event);
  if (reply.err) log::Println("could not send shutdown event:", reply.err);
}

}  // namespace hb::status
