/*
 * Implements the service calls on top of Client. Each method builds a path, mostly under
 * /hosts/<id> or /hosts/<id>/agents/<name>. It encodes its body from records through their to_json
 * or json::Encode, then awaits client->makeRequest through requestInto, which decodes the reply
 * into a fresh value, or through send, which wants no reply body. Results come back as Answer
 * (value, response, error) or Reply (response, error). A few methods add their own checks or
 * transforms: masking secret options, validating the cluster and install-token replies, and
 * reading a refresh header. Coroutine methods take their arguments by value, so the values live in
 * the frame across the suspension.
 */
#include "api/services.hpp"

#include <charconv>

#include "api/client.hpp"
#include "common/text.hpp"
#include "log/format.hpp"

namespace hb::api {

namespace {

using Json = nlohmann::json;

// Host 42 gives "/hosts/42".
std::string hostPath(std::uint64_t host) { return "/hosts/" + std::to_string(host); }

// The agent name is inserted as given: host 42 and agent "mysql" give "/hosts/42/agents/mysql".
std::string agentPath(std::uint64_t host, const std::string& agent) {
  return hostPath(host) + "/agents/" + agent;
}

// An empty JSON object, sent as the body of several GET requests.
Body emptyObject() { return Body(Json::object()); }

Body noBody() { return Body(NoBody()); }

// The value is carried along even when the reply holds an error, so callers must check err before
// trusting it.
template <class T>
Answer<T> answer(T value, Reply reply) {
  return Answer<T>{std::move(value), std::move(reply.resp), std::move(reply.err)};
}

// Runs the request and decodes its reply into a fresh T.
template <class T>
Op<Answer<T>> requestInto(Client* client, std::string method, std::string path, QueryMap query, Body body) {
  // Into keeps a reference to value, which lives in the coroutine frame until after makeRequest
  // completes.
  T value{};
  ResultTarget target = Into(value);
  Reply reply = co_await client->makeRequest(std::move(method), std::move(path), std::move(query), std::move(body),
                                             std::move(target));
  co_return answer(std::move(value), std::move(reply));
}

// The request without any wanted reply body.
Op<Reply> send(Client* client, std::string method, std::string path, Body body) {
  // NoResult means any reply body is not decoded.
  ResultTarget none = NoResult();
  Reply reply = co_await client->makeRequest(std::move(method), std::move(path), std::nullopt, std::move(body),
                                             std::move(none));
  co_return reply;
}

// A filter value in its default text form.
std::string textOf(const Json& v) {
  // Strings are taken without quotes, booleans become "true"/"false", and floats go through
  // log::Sprint. Null becomes "<nil>", and arrays and objects become compact JSON, so [1,2] gives
  // "[1,2]".
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return log::Sprint(v.get<double>());
    case Json::value_t::null: return "<nil>";
    default: return json::Marshal(v).first;
  }
}

// A transport error is kept as it is. A response with any status other than 200 becomes an error
// carrying the status text, and a reply with neither response nor error passes through.
Op<Reply> ping(Client* client, std::string path) {
  Reply reply = co_await send(client, "HEAD", std::move(path), noBody());
  if (!reply.err && reply.resp && reply.resp->statusCode != 200) {
    reply.err = Error("HTTP Status Code: " + reply.resp->status);
  }
  co_return reply;
}

// The event is taken by value, so the caller's copy may go away while the request is pending. It
// is written through its to_json.
Op<Reply> createEvent(Client* client, Event event) {
  Json body = event;
  Reply reply = co_await send(client, "POST", "/events", std::move(body));
  co_return reply;
}

// "max-age=600" → 600; anything else, or less than 1 second, → 0.
std::int64_t maxAge(const std::string& header) {
  static constexpr std::string_view kPrefix = "max-age=";
  if (header.rfind(kPrefix, 0) != 0) return 0;
  std::string_view digits = std::string_view(header).substr(kPrefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 1) return 0;
  return n;
}

}  // namespace

// Agents

Op<Answer<AgentList>> AgentsService::List(std::uint64_t host, std::string binSet) {
  // The binSet key is added only when binSet is non-empty.
  std::string path = hostPath(host) + "/agents";
  if (!binSet.empty()) path += Client::buildQueryString(std::map<std::string, std::string>{{"binSet", binSet}});
  Answer<AgentList> a = co_await requestInto<AgentList>(client, "GET", std::move(path), std::nullopt, noBody());
  co_return a;
}

// The body is a JSON array of agents, and the reply is read as a string map.
Op<Answer<StringMap>> AgentsService::Put(std::uint64_t host, std::vector<Agent> agents) {
  Json body = json::Encode(agents);
  Answer<StringMap> a = co_await requestInto<StringMap>(client, "PUT", hostPath(host) + "/agents", std::nullopt,
                                                        std::move(body));
  co_return a;
}

Op<Reply> AgentsService::CheckIn(std::uint64_t host, std::string agent, AgentStatus status) {
  Json body = status;
  Reply r = co_await send(client, "POST", agentPath(host, agent) + "/checkin", std::move(body));
  co_return r;
}

Op<Reply> AgentsService::PublishFeatures(std::uint64_t host, std::string agent, std::vector<AgentFeature> features) {
  Json body = json::Encode(features);
  Reply r = co_await send(client, "POST", agentPath(host, agent) + "/features", std::move(body));
  co_return r;
}

// The reply is an object whose "data" list is unwrapped into the returned vector.
Op<Answer<std::vector<Command>>> AgentsService::ListCommands(std::uint64_t host, std::string agent) {
  Answer<CommandContainer> a = co_await requestInto<CommandContainer>(
      client, "GET", agentPath(host, agent) + "/commands", std::nullopt, noBody());
  co_return Answer<std::vector<Command>>{std::move(a.value.Data), std::move(a.resp), std::move(a.err)};
}

Op<Reply> AgentsService::UpdateCommand(std::uint64_t host, std::string agent, Command command) {
  // The command id appears both in the path and in the body.
  std::string path = agentPath(host, agent) + "/commands/" + std::to_string(command.Id);
  Json body = command;
  Reply r = co_await send(client, "PUT", std::move(path), std::move(body));
  co_return r;
}

Op<Answer<StringMap>> AgentsService::SetConfig(std::uint64_t host, std::string agent, StringMap config) {
  Json body = json::Encode(config);
  Answer<StringMap> a = co_await requestInto<StringMap>(client, "PUT", agentPath(host, agent) + "/config",
                                                        std::nullopt, std::move(body));
  co_return a;
}

// A GET that still carries an empty JSON object as its body.
Op<Answer<StringMap>> AgentsService::GetConfig(std::uint64_t host, std::string agent) {
  Answer<StringMap> a = co_await requestInto<StringMap>(client, "GET", agentPath(host, agent) + "/config",
                                                        std::nullopt, emptyObject());
  co_return a;
}

Op<Answer<StringMap>> AgentsService::GetCurrentConfig(std::uint64_t host, std::string agent) {
  Answer<StringMap> a = co_await requestInto<StringMap>(client, "GET", agentPath(host, agent) + "/config/current",
                                                        std::nullopt, emptyObject());
  co_return a;
}

// config is a copy, so masking does not change the caller's data. Null or empty values are left
// unchanged, so they still show as absent or "". The reply is decoded into a map and then dropped;
// only the response and error are returned.
Op<Reply> AgentsService::ReportConfig(std::uint64_t host, std::string agent, ConfigData config) {
  // Options named "secret-…" and those marked sensitive (the API token, a
  // proxy URL with its password) leave the host only masked.
  for (auto& [name, elem] : config.Elems) {
    const bool secret = name.rfind("secret-", 0) == 0 || elem.Sensitive;
    if (secret && elem.Value && !elem.Value->empty()) elem.Value = "secret";
  }
  Json body = config;
  Answer<StringMap> a = co_await requestInto<StringMap>(
      client, "PUT", agentPath(host, agent) + "/config/current?version=1", std::nullopt, std::move(body));
  co_return Reply{std::move(a.resp), std::move(a.err)};
}

Op<Reply> AgentsService::SendLog(std::uint64_t host, std::string agent, std::int64_t logId, std::string text) {
  // The log text is sent as a plain-text stream, and logId goes into the query.
  Body body = Stream{std::move(text), "text/plain", "", true};
  Reply r = co_await send(client, "POST", agentPath(host, agent) + "/log?id=" + std::to_string(logId),
                          std::move(body));
  co_return r;
}

Op<Reply> AgentsService::SendProfile(std::uint64_t host, std::string agent, std::string profile, std::string data) {
  // The profile bytes are base64-encoded and sent as one JSON string, with the profile name in the
  // path.
  Json body = common::Base64Encode(data);
  Reply r = co_await send(client, "POST", agentPath(host, agent) + "/profiles/" + profile, std::move(body));
  co_return r;
}

Op<Answer<std::string>> AgentsService::GetStorageValue(std::uint64_t host, std::string agent, std::string key) {
  std::string value;
  // The lambda captures a pointer to the local value, which stays in the coroutine frame while
  // chunks arrive. Each chunk is appended, so the returned string is the whole body in order.
  std::string* into = &value;
  ResultTarget target = StreamWriter{[into](std::string_view chunk) { into->append(chunk); },
                                     "application/octet-stream", ""};
  Reply r = co_await client->makeRequest("GET", agentPath(host, agent) + "/storage/" + key, std::nullopt, noBody(),
                                         std::move(target));
  co_return answer(std::move(value), std::move(r));
}

Op<Reply> AgentsService::SetStorageValue(std::uint64_t host, std::string agent, std::string key, std::string data,
                                         std::uint32_t expires) {
  QueryMap query;
  // An expires of 0 sends no query at all; otherwise the "expires" key holds the decimal value.
  if (expires != 0) query = std::map<std::string, std::string>{{"expires", std::to_string(expires)}};
  // The data travels as raw octet-stream bytes, not as JSON.
  Body body = Stream{std::move(data), "application/octet-stream", "", false};
  ResultTarget none = NoResult();
  Reply r = co_await client->makeRequest("PUT", agentPath(host, agent) + "/storage/" + key, std::move(query),
                                         std::move(body), std::move(none));
  co_return r;
}

Op<Reply> AgentsService::DeleteStorageValue(std::uint64_t host, std::string agent, std::string key) {
  Reply r = co_await send(client, "DELETE", agentPath(host, agent) + "/storage/" + key, noBody());
  co_return r;
}

// Asserts

Op<Reply> AssertsService::Create(std::vector<Assert> asserts) {
  Json body = json::Encode(asserts);
  Reply r = co_await send(client, "POST", "/asserts/asserts", std::move(body));
  co_return r;
}

// Events

Op<Reply> EventsService::Create(Event& event) {
  // Not a coroutine: it fills Group on the caller's own event, so the caller sees "system"
  // afterwards. createEvent then takes its own copy for the request.
  if (event.Group.empty()) event.Group = "system";
  return createEvent(client, event);
}

// The same defaulting, but the temporary is moved into the request.
Op<Reply> EventsService::Create(Event&& event) {
  if (event.Group.empty()) event.Group = "system";
  return createEvent(client, std::move(event));
}

// Hosts

Op<Answer<std::vector<Host>>> HostsService::List(std::vector<std::map<std::string, nlohmann::json>> filters) {
  // All filter maps merge into one query, so a later filter wins on the same key:
  // [{"os":"linux"},{"os":"darwin"}] sends os=darwin.
  std::map<std::string, std::string> query;
  for (const auto& filter : filters) {
    for (const auto& [key, value] : filter) query[key] = textOf(value);
  }
  Answer<HostList> a = co_await requestInto<HostList>(client, "GET", "/hosts", std::move(query), emptyObject());
  co_return Answer<std::vector<Host>>{std::move(a.value.Data), std::move(a.resp), std::move(a.err)};
}

// The reply is decoded into the returned Host.
Op<Answer<Host>> HostsService::Create(Host host) {
  Json body = host;
  Answer<Host> a = co_await requestInto<Host>(client, "POST", "/hosts", std::nullopt, std::move(body));
  co_return a;
}

Op<Reply> HostsService::Delete(std::uint64_t host) {
  Reply r = co_await send(client, "DELETE", hostPath(host), noBody());
  co_return r;
}

// The multi flag is part of the path, and the reply pairs each registered entry with a Result.
Op<Answer<HostAgentsResponse>> HostsService::RegisterMultiple(HostAgentsRequest request) {
  Json body = request;
  Answer<HostAgentsResponse> a = co_await requestInto<HostAgentsResponse>(client, "PUT", "/hosts?multi=true",
                                                                          std::nullopt, std::move(body));
  co_return a;
}

Op<Answer<StringMap>> HostsService::GetConfig(std::uint64_t host) {
  Answer<StringMap> a = co_await requestInto<StringMap>(client, "GET", hostPath(host) + "/config", std::nullopt,
                                                        noBody());
  co_return a;
}

Op<Reply> HostsService::PutConfig(std::uint64_t host, StringMap config) {
  Json body = json::Encode(config);
  Reply r = co_await send(client, "PUT", hostPath(host) + "/config", std::move(body));
  co_return r;
}

Op<Answer<StringMap>> HostsService::GetCredentials(std::uint64_t host, std::string hostType) {
  // An empty host type fails at once, with no request and no response.
  if (hostType.empty()) co_return Answer<StringMap>{{}, std::nullopt, Error("empty host type")};
  Answer<StringMap> a = co_await requestInto<StringMap>(client, "GET", hostPath(host) + "/credentials?type=" + hostType,
                                                        std::nullopt, emptyObject());
  co_return a;
}

Op<Reply> HostsService::SetCredentials(std::uint64_t host, std::string hostType, StringMap credentials) {
  if (hostType.empty()) co_return Reply{std::nullopt, Error("empty host type")};
  Json body = json::Encode(credentials);
  Reply r = co_await send(client, "PUT", hostPath(host) + "/credentials?type=" + hostType, std::move(body));
  co_return r;
}

Op<Reply> HostsService::ModifyProperties(std::uint64_t host, nlohmann::json properties) {
  Reply r = co_await send(client, "PUT", hostPath(host), std::move(properties));
  co_return r;
}

Op<Reply> HostsService::ReportVariables(std::uint64_t host, StringMap variables) {
  Json body = json::Encode(variables);
  Reply r = co_await send(client, "PUT", hostPath(host) + "/variables", std::move(body));
  co_return r;
}

// The name is trimmed of surrounding white space. A successful reply must have status 200 and a
// non-negative "cluster" integer: {"cluster":7} gives 7, while {"cluster":-1} or a missing key
// gives an error with value 0.
Op<Answer<std::uint64_t>> HostsService::SetCluster(std::uint64_t host, std::string name) {
  Json body = Json::object();
  body["name"] = std::string(text::TrimSpace(name));
  // The reply is read as a map of int64, so a non-integer value in it fails decoding.
  Answer<std::map<std::string, std::int64_t>> a = co_await requestInto<std::map<std::string, std::int64_t>>(
      client, "PUT", hostPath(host) + "/cluster", std::nullopt, std::move(body));
  Answer<std::uint64_t> out{0, std::move(a.resp), std::move(a.err)};
  if (out.err) co_return out;
  if (!out.resp) {
    out.err = Error("no payload");
  } else if (out.resp->statusCode != 200) {
    out.err = Error("unexpected http status");
  } else if (auto it = a.value.find("cluster"); it == a.value.end() || it->second < 0) {
    out.err = Error("cluster field invalid or not present");
  } else {
    out.value = static_cast<std::uint64_t>(it->second);
  }
  co_return out;
}

Op<Reply> HostsService::ModifyTags(std::uint64_t host, TagsPayload tags) {
  Json body = tags;
  Reply r = co_await send(client, "PUT", hostPath(host) + "/tags", std::move(body));
  co_return r;
}

// Metrics

Op<Reply> MetricsService::AddSeries(std::vector<HostMetrics> series) {
  Json body = json::Encode(series);
  Reply r = co_await send(client, "POST", "/metrics/series", std::move(body));
  co_return r;
}

// A string is taken as already gzip-compressed JSON, such as the output of GetSeriesCompressed,
// and is sent with gzip content encoding. A vector is sent as plain JSON.
Op<Reply> MetricsService::AddSeriesCompressed(std::variant<std::string, std::vector<HostMetrics>> series) {
  Body body;
  if (auto* packed = std::get_if<std::string>(&series)) {
    body = Stream{std::move(*packed), "application/json", "gzip", false};
  } else {
    body = json::Encode(std::get<std::vector<HostMetrics>>(series));
  }
  Reply r = co_await send(client, "POST", "/metrics/series", std::move(body));
  co_return r;
}

// Makes no request: it only builds the compressed form that AddSeriesCompressed accepts.
std::pair<std::string, Error> MetricsService::GetSeriesCompressed(const std::vector<HostMetrics>& series) const {
  auto [stream, err] = Client::streamJson(json::Encode(series));
  if (err) return {std::string(), err};
  return client->gzipStream(stream);
}

// Reverses GetSeriesCompressed. ParseOne reads the first JSON value and ignores any text after it.
std::pair<std::vector<HostMetrics>, Error> MetricsService::UncompressSeries(std::string_view data) const {
  auto [text, err] = client->unGzipPayload(data);
  if (err) return {{}, err};
  json::Parsed parsed = json::ParseOne(text);
  if (parsed.err) return {{}, parsed.err};
  std::vector<HostMetrics> series;
  if (Error derr = Into(series)(parsed.value)) return {{}, derr};
  return {std::move(series), Error()};
}

// Ping

Op<Reply> PingService::Ping() { return ping(client, "/ping"); }

// Same status check as Ping, with the auth flag in the path.
Op<Reply> PingService::AuthPing() { return ping(client, "/ping?auth=1"); }

// Queries

Op<Reply> QueriesService::Create(Query query) {
  Json body = query;
  Reply r = co_await send(client, "POST", "/queries", std::move(body));
  co_return r;
}

Op<Reply> QueriesService::BulkCreate(std::vector<Query> queries) {
  Json body = json::Encode(queries);
  Reply r = co_await send(client, "PUT", "/queries", std::move(body));
  co_return r;
}

Op<Reply> QueriesService::AddSamples(std::vector<QuerySample> samples) {
  Json body = json::Encode(samples);
  Reply r = co_await send(client, "POST", "/queries/samples", std::move(body));
  co_return r;
}

// query, host, from and until are always sent, even when zero or empty. Hosts {3,5} join as "3,5"
// and no hosts as "". nest and limit appear only when set.
Op<Answer<std::vector<QuerySample>>> QueriesService::ListSamples(SampleFilter filter) {
  std::map<std::string, std::string> query;
  query["query"] = std::to_string(filter.Query);
  std::string hosts;
  for (std::uint64_t h : filter.Hosts) {
    if (!hosts.empty()) hosts += ',';
    hosts += std::to_string(h);
  }
  query["host"] = hosts;
  query["from"] = std::to_string(filter.From);
  query["until"] = std::to_string(filter.Until);
  if (filter.NestText) query["nest"] = "text";
  if (filter.Limit != 0) query["limit"] = std::to_string(filter.Limit);
  Answer<std::vector<QuerySample>> a = co_await requestInto<std::vector<QuerySample>>(
      client, "GET", "/queries/samples", std::move(query), noBody());
  co_return a;
}

Op<WaitExclusionsAnswer> QueriesService::GetWaitTypeExclusions(WaitTypeParams params) {
  // All three keys are sent even when empty.
  std::map<std::string, std::string> query{
      {"hostType", params.HostType}, {"dbName", params.DBName}, {"dbVersion", params.DBVersion}};
  Answer<WaitTypeExclusions> a = co_await requestInto<WaitTypeExclusions>(client, "GET", "/queries/waits/exclusions",
                                                                          std::move(query), noBody());
  WaitExclusionsAnswer out{std::move(a.value.Data), 0, std::move(a.resp), std::move(a.err)};
  if (!out.err) {
    // A missing, unparsable or sub-second refresh header falls back to 86400 seconds. On an error
    // refreshSeconds stays 0.
    const std::int64_t age = out.resp ? maxAge(out.resp->headers.Get("X-HB-Wait-Exclusion-Refresh")) : 0;
    out.refreshSeconds = age >= 1 ? age : 86400;
  }
  co_return out;
}

Op<Reply> QueriesService::AddDeadlocks(std::vector<Deadlock> deadlocks) {
  Json body = json::Encode(deadlocks);
  Reply r = co_await send(client, "PUT", "/queries/deadlocks", std::move(body));
  co_return r;
}

// Install tokens

Op<Answer<HostID>> InstallTokensService::GetHostID() {
  // The checks run in order and only the first failure is reported. The hash must be non-empty; a
  // hash equal to the client's own token must come with ID 0; and Env must be above 0. The decoded
  // value is returned alongside any error.
  Answer<HostID> a = co_await requestInto<HostID>(client, "GET", "/installtokens", std::nullopt, noBody());
  if (a.err) co_return a;
  if (a.value.Hash.empty()) {
    a.err = Error("invalid API response: blank Hash");
  } else if (a.value.Hash == client->token() && a.value.ID != 0) {
    a.err = Error("invalid API response: expected ID=0 for invariant token");
  } else if (a.value.Env == 0) {
    a.err = Error("invalid API response: expected Env>0");
  }
  co_return a;
}

}  // namespace hb::api
