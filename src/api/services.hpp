// The API's operations, in groups hanging off the Client. Every operation
// returns the response (when one arrived) and the error of its request beside
// its own result. Host IDs are written in decimal into the paths; agent names,
// keys and other texts are inserted as they are.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/records.hpp"
#include "api/types.hpp"
#include "common/error.hpp"

namespace hb::api {

class Client;

template <class T>
using Op = boost::asio::awaitable<T>;
using StringMap = std::map<std::string, std::string>;

struct AgentsService {
  Client* client;

  // The host's agents; with a non-empty bin set, only those of that set.
  Op<Answer<AgentList>> List(std::uint64_t host, std::string binSet);
  Op<Answer<StringMap>> Put(std::uint64_t host, std::vector<Agent> agents);
  Op<Reply> CheckIn(std::uint64_t host, std::string agent, AgentStatus status);
  Op<Reply> PublishFeatures(std::uint64_t host, std::string agent, std::vector<AgentFeature> features);
  Op<Answer<std::vector<Command>>> ListCommands(std::uint64_t host, std::string agent);
  Op<Reply> UpdateCommand(std::uint64_t host, std::string agent, Command command);
  Op<Answer<StringMap>> SetConfig(std::uint64_t host, std::string agent, StringMap config);
  // The configuration the service holds for the agent.
  Op<Answer<StringMap>> GetConfig(std::uint64_t host, std::string agent);
  Op<Answer<StringMap>> GetCurrentConfig(std::uint64_t host, std::string agent);
  // Sends the agent's effective options; values of "secret-" options go out
  // as "secret".
  Op<Reply> ReportConfig(std::uint64_t host, std::string agent, ConfigData config);
  Op<Reply> SendLog(std::uint64_t host, std::string agent, std::int64_t logId, std::string text);
  // The profile goes out as one JSON string holding its base64 form.
  Op<Reply> SendProfile(std::uint64_t host, std::string agent, std::string profile, std::string data);
  Op<Answer<std::string>> GetStorageValue(std::uint64_t host, std::string agent, std::string key);
  // expires: seconds, 0 for none.
  Op<Reply> SetStorageValue(std::uint64_t host, std::string agent, std::string key, std::string data,
                            std::uint32_t expires);
  Op<Reply> DeleteStorageValue(std::uint64_t host, std::string agent, std::string key);
};

struct AssertsService {
  Client* client;

  Op<Reply> Create(std::vector<Assert> asserts);
};

struct EventsService {
  Client* client;

  // Sets an empty Group of the caller's event to "system", then sends it.
  Op<Reply> Create(Event& event);
  Op<Reply> Create(Event&& event);
};

struct HostsService {
  Client* client;

  // Every key of every filter becomes a query key (a later filter wins).
  Op<Answer<std::vector<Host>>> List(std::vector<std::map<std::string, nlohmann::json>> filters);
  Op<Answer<Host>> Create(Host host);
  Op<Reply> Delete(std::uint64_t host);
  Op<Answer<HostAgentsResponse>> RegisterMultiple(HostAgentsRequest request);
  Op<Answer<StringMap>> GetConfig(std::uint64_t host);
  Op<Reply> PutConfig(std::uint64_t host, StringMap config);
  Op<Answer<StringMap>> GetCredentials(std::uint64_t host, std::string hostType);
  Op<Reply> SetCredentials(std::uint64_t host, std::string hostType, StringMap credentials);
  Op<Reply> ModifyProperties(std::uint64_t host, nlohmann::json properties);
  Op<Reply> ReportVariables(std::uint64_t host, StringMap variables);
  // The ID of the cluster the host now belongs to.
  Op<Answer<std::uint64_t>> SetCluster(std::uint64_t host, std::string name);
  Op<Reply> ModifyTags(std::uint64_t host, TagsPayload tags);
};

struct MetricsService {
  Client* client;

  Op<Reply> AddSeries(std::vector<HostMetrics> series);
  // A text holds JSON that is already gzip-compressed and is sent as it is.
  Op<Reply> AddSeriesCompressed(std::variant<std::string, std::vector<HostMetrics>> series);
  // The gzip-compressed JSON of the series, without any request.
  std::pair<std::string, Error> GetSeriesCompressed(const std::vector<HostMetrics>& series) const;
  std::pair<std::vector<HostMetrics>, Error> UncompressSeries(std::string_view data) const;
};

struct PingService {
  Client* client;

  // Both require status 200.
  Op<Reply> Ping();
  Op<Reply> AuthPing();
};

struct WaitExclusionsAnswer {
  std::vector<std::string> exclusions;
  std::int64_t refreshSeconds = 0;  // when to ask again; 0 after a failure
  std::optional<ApiResponse> resp;
  Error err;
};

struct QueriesService {
  Client* client;

  Op<Reply> Create(Query query);
  Op<Reply> BulkCreate(std::vector<Query> queries);
  Op<Reply> AddSamples(std::vector<QuerySample> samples);
  Op<Answer<std::vector<QuerySample>>> ListSamples(SampleFilter filter);
  Op<WaitExclusionsAnswer> GetWaitTypeExclusions(WaitTypeParams params);
  Op<Reply> AddDeadlocks(std::vector<Deadlock> deadlocks);
};

struct InstallTokensService {
  Client* client;

  // The host of the client's install token, checked for consistency.
  Op<Answer<HostID>> GetHostID();
};

}  // namespace hb::api
