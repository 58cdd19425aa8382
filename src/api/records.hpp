// The records exchanged with the service, with their JSON keys. Decoding sets
// only the fields whose keys are present and keeps the others.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hb::api {

// Something that happened on a host: a start-up, a stall, an OOM kill...
struct Event {
  std::uint32_t Start = 0;  // Unix seconds
  std::string UUID;
  std::uint64_t Host = 0;
  std::string Type;
  std::string Category;  // stall events: the detector ("stall:disk")
  std::string Group;     // "system" when sent empty
  std::string Metric;
  double Duration = 0;  // seconds
  std::string Level;
  double Score = 0;
  std::uint64_t Digest = 0;  // written as a decimal text
  std::string Message;
  std::string Meta;
  std::string Action;
  std::uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  std::uint32_t Ts = 0;
};

// What an agent reports about itself at every check-in.
struct AgentStatus {
  std::int64_t Pid = 0;
  std::string Version;
  std::uint32_t Started = 0;
  std::string Sha;
  std::uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;
  std::uint32_t Ts = 0;
};

struct Agent {
  std::string Agent;
  std::uint64_t OsHost = 0;
  std::uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string CDNPath;
  std::string Checksum;
  std::string ChecksumSha256;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  std::int64_t CommandsPending = 0;
  std::string Status;
  std::uint32_t LastSuccessTs = 0;
  std::uint32_t LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  std::uint32_t LastSeen = 0;
  std::map<std::string, std::string> Config;
};

struct AgentList {
  std::vector<Agent> Data;
  std::int64_t Expires = 0;  // seconds the list stays valid
};

struct Command {
  std::uint64_t Id = 0;
  std::string Command;
  std::string Result;
};

struct CommandContainer {
  std::vector<Command> Data;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // where the value came from
  bool Sensitive = false;
};

// The agent's effective options, by option name.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct Host {
  std::uint64_t ID = 0;
  std::string UUID;
  std::uint32_t Created = 0;
  std::uint32_t Updated = 0;
  std::uint32_t Deleted = 0;
  std::uint32_t LastSeen = 0;
  std::uint64_t Parent = 0;
  std::uint64_t Cluster = 0;
  std::string Name;
  std::optional<std::string> DisplayName;
  std::vector<std::string> Bindings;
  std::string Type;
  std::string Description;
  std::int64_t Status = 0;
  std::vector<nlohmann::json> Tags;
  std::string Os;
  std::string Arch;
  std::map<std::string, std::string> Options;
  std::map<std::string, std::string> Credentials;
  std::uint32_t Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;
};

struct HostList {
  std::vector<Host> Data;
};

struct HostAgents {
  hb::api::Host Host;
  std::vector<Agent> Agents;
};

struct HostAgentsRequest {
  std::uint64_t Parent = 0;
  std::vector<HostAgents> Data;
};

// Outcome of one entry of a multiple registration.
struct Result {
  std::int64_t StatusCode = 0;
  std::string Description;
};

struct HostAgentsResponse {
  std::vector<HostAgents> Data;
  std::vector<hb::api::Result> Results;
};

struct Tag {
  std::string Key;
  std::string Value;
};

struct TagsPayload {
  std::vector<Tag> Additions;
  std::vector<std::string> Removals;  // tag keys
};

struct MetricPoint {
  std::uint32_t X = 0;
  double Y = 0;
};

struct MetricSeries {
  std::string Name;
  std::uint32_t StartTs = 0;
  std::vector<MetricPoint> Points;
};

struct HostMetrics {
  std::uint64_t Host = 0;
  std::vector<MetricSeries> Metrics;
};

struct Assert {
  std::uint64_t ID = 0;
  std::uint64_t Host = 0;
  std::uint32_t AssertType = 0;
  std::uint32_t CheckTs = 0;
  std::uint32_t LastSeen = 0;
  bool Passed = false;
  std::uint8_t Suppressed = 0;
  std::uint32_t UserSuppressed = 0;
  std::string Condition;
  std::string Message;
  std::string Severity;
  std::uint64_t ObjectsID = 0;
  std::string Objects;  // JSON text, sent as it is
};

struct Query {
  std::uint64_t Id = 0;  // written as a decimal text
  std::uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  std::map<std::string, std::vector<std::string>> Tags;
};

struct RuleResult {
  std::string Id;
  std::string Message;
};

struct ExplainError {
  std::int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

struct QuerySample {
  std::uint64_t Query = 0;  // written as a decimal text
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  std::uint64_t Host = 0;
  std::uint32_t Ts = 0;
  double Latency = 0;
  std::string Text;  // bytes, sent as base64
  bool Truncated = false;
  std::string SampleError;
  std::uint32_t SampleWarnings = 0;
  nlohmann::json Plan;  // null: absent
  std::vector<RuleResult> FailedRules;
  std::optional<hb::api::ExplainError> ExplainError;
  std::string ConnectionId;
  std::map<std::string, std::string> Internal;  // never sent or read
  std::string TextEmptyReason;

  bool CanExplain() const { return !Truncated && SampleError.empty() && !Text.empty(); }
};

// Selects samples; turned into query keys, not JSON.
struct SampleFilter {
  std::uint64_t Query = 0;
  std::vector<std::uint64_t> Hosts;
  std::uint64_t From = 0;
  std::uint64_t Until = 0;
  bool NestText = false;
  std::uint64_t Limit = 0;
};

// Turned into query keys.
struct WaitTypeParams {
  std::string HostType;
  std::string DBName;
  std::string DBVersion;
};

struct WaitTypeExclusions {
  std::vector<std::string> Data;
};

struct DeadlockSample {
  std::uint64_t Query = 0;
  std::string Text;  // bytes, sent as base64
};

struct Deadlock {
  std::uint64_t Id = 0;
  std::uint64_t Host = 0;
  std::uint32_t Ts = 0;
  std::string HostType;
  std::string DatabaseName;
  std::string DatabaseVersion;
  std::string Details;  // bytes, sent as base64
  std::vector<std::uint64_t> Queries;
  std::vector<DeadlockSample> Samples;
};

// The host an install token belongs to.
struct HostID {
  std::int64_t ID = 0;
  std::string Hash;
  std::uint32_t Env = 0;
};

// Every record exchanged with the service, for declaring and defining their
// JSON conversions from one list.
#define HB_API_RECORDS(X) \
  X(Event) \
  X(AgentTaskStatus) \
  X(AgentStatus) \
  X(AgentFeature) \
  X(Agent) \
  X(AgentList) \
  X(Command) \
  X(CommandContainer) \
  X(ConfigElem) \
  X(ConfigData) \
  X(Host) \
  X(HostList) \
  X(HostAgents) \
  X(HostAgentsRequest) \
  X(Result) \
  X(HostAgentsResponse) \
  X(Tag) \
  X(TagsPayload) \
  X(MetricPoint) \
  X(MetricSeries) \
  X(HostMetrics) \
  X(Assert) \
  X(Query) \
  X(RuleResult) \
  X(ExplainError) \
  X(QuerySample) \
  X(WaitTypeExclusions) \
  X(DeadlockSample) \
  X(Deadlock) \
  X(HostID)

#define HB_API_DECLARE_JSON(Type)                      \
  void to_json(nlohmann::json& j, const Type& record);   \
  void from_json(const nlohmann::json& j, Type& record);
HB_API_RECORDS(HB_API_DECLARE_JSON)
#undef HB_API_DECLARE_JSON

}  // namespace hb::api
