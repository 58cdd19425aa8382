/*
 * Defines the JSON conversions of every record named in HB_API_RECORDS. Each record's keys and
 * options are listed once, in a `fields` overload that takes a callable. Encoder turns each call
 * into json::Put on an object, and Decoder turns each call into json::Take from one. encodeRecord
 * and decodeRecord start that walk, and the macro at the end wraps them as the to_json and
 * from_json that nlohmann's conversions and json::Encode/Decode use. The order of calls in a field
 * list does not change the written text, because Marshal sorts object keys.
 */
#include "api/records.hpp"

#include <concepts>
#include <type_traits>

#include "api/json.hpp"

namespace hb::api {

namespace {

using json::kBase64;
using json::kOmitEmpty;
using json::kQuoted;
using json::kRaw;

// R is the record type T, const or not.
template <class R, class T>
concept Rec = std::same_as<std::remove_const_t<R>, T>;

// Holds a reference to the object being filled, so that object must outlive the encoder. Each call
// writes one key through Put, which applies the omit, quoted, base64 and raw options.
struct Encoder {
  nlohmann::json& j;
  template <class T>
  void operator()(const char* key, const T& v, unsigned opts = json::kPlain) {
    json::Put(j, key, v, opts);
  }
};

// Reads each key through Take. An absent key leaves the field untouched, and a value of the wrong
// type throws DecodeError naming the key.
struct Decoder {
  const nlohmann::json& j;
  template <class T>
  void operator()(const char* key, T& v, unsigned opts = json::kPlain) {
    json::Take(j, key, v, opts);
  }
};

// Each record's fields, by JSON key, once for both directions.

template <Rec<Event> R, class F>
void fields(R& r, F& f) {
  // Category, Action, Alert, Internal and Resolved are left out when empty, zero or false. The
  // other keys are always written, even when empty.
  f("start", r.Start);
  f("uuid", r.UUID);
  f("host", r.Host);
  f("type", r.Type);
  f("category", r.Category, kOmitEmpty);
  f("group", r.Group);
  f("metric", r.Metric);
  f("duration", r.Duration);
  f("level", r.Level);
  f("score", r.Score);
  // Quoted: a digest of 123 is written as "123". On reading, the value must be a string whose
  // whole text parses as the integer.
  f("digest", r.Digest, kQuoted);
  f("message", r.Message);
  f("meta", r.Meta);
  f("action", r.Action, kOmitEmpty);
  f("alert", r.Alert, kOmitEmpty);
  f("internal", r.Internal, kOmitEmpty);
  f("resolved", r.Resolved, kOmitEmpty);
}

template <Rec<AgentTaskStatus> R, class F>
void fields(R& r, F& f) {
  f("name", r.Name);
  f("status", r.Status);
  f("event", r.Event);
  f("ts", r.Ts);
}

template <Rec<AgentStatus> R, class F>
void fields(R& r, F& f) {
  f("pid", r.Pid);
  f("version", r.Version);
  f("started", r.Started);
  f("sha", r.Sha);
  f("ts", r.Ts);
  f("tasks", r.Tasks);
}

template <Rec<AgentFeature> R, class F>
void fields(R& r, F& f) {
  f("name", r.Name);
  f("description", r.Description);
  f("state", r.State);
  f("severity", r.Severity);
  f("extra", r.StateExtra);
  // An empty attribute map is left out rather than written as {}.
  f("attributes", r.Attributes, kOmitEmpty);
  f("ts", r.Ts);
}

template <Rec<Agent> R, class F>
void fields(R& r, F& f) {
  f("agent", r.Agent);
  f("osHost", r.OsHost);
  f("targetHost", r.TargetHost);
  f("version", r.Version);
  f("currentVersion", r.CurrentVersion);
  f("cdnPath", r.CDNPath);
  f("checksum", r.Checksum);
  f("checksumSha256", r.ChecksumSha256);
  f("autoUpgrade", r.AutoUpgrade);
  f("isSupervisor", r.IsSupervisor);
  f("running", r.Running);
  f("enabled", r.Enabled);
  f("active", r.Active);
  f("needsRestart", r.NeedsRestart);
  f("commandsPending", r.CommandsPending);
  f("status", r.Status);
  f("lastSuccessTs", r.LastSuccessTs);
  f("lastErrorTs", r.LastErrorTs);
  f("lastErrorDesc", r.LastErrorDesc);
  f("lastErrorEvent", r.LastErrorEvent);
  f("lastSeen", r.LastSeen);
  f("config", r.Config, kOmitEmpty);
}

template <Rec<AgentList> R, class F>
void fields(R& r, F& f) {
  f("data", r.Data);
  // An Expires of 0 is not sent.
  f("expires", r.Expires, kOmitEmpty);
}

template <Rec<Command> R, class F>
void fields(R& r, F& f) {
  f("id", r.Id);
  f("command", r.Command);
  f("result", r.Result);
}

template <Rec<CommandContainer> R, class F>
void fields(R& r, F& f) {
  f("data", r.Data);
}

template <Rec<ConfigElem> R, class F>
void fields(R& r, F& f) {
  // Value is optional: no value is written as null, and a null read resets it.
  f("value", r.Value);
  f("source", r.Source, kOmitEmpty);
  f("sensitive", r.Sensitive, kOmitEmpty);
}

template <Rec<ConfigData> R, class F>
void fields(R& r, F& f) {
  // Capitalised key. FindKey also accepts a key differing only in ASCII case, so "elems" is read
  // too.
  f("Elems", r.Elems);
}

template <Rec<Host> R, class F>
void fields(R& r, F& f) {
  f("id", r.ID);
  f("uuid", r.UUID);
  f("created", r.Created);
  f("updated", r.Updated);
  f("deleted", r.Deleted);
  f("lastSeen", r.LastSeen);
  f("parent", r.Parent);
  f("cluster", r.Cluster);
  f("name", r.Name);
  // Left out only when the optional holds no value. An empty string that is present is still sent
  // as "".
  f("displayName", r.DisplayName, kOmitEmpty);
  f("bindings", r.Bindings);
  f("type", r.Type);
  f("description", r.Description);
  f("status", r.Status);
  // Each tag is a free JSON value, copied as it is in both directions.
  f("tags", r.Tags);
  f("os", r.Os);
  f("arch", r.Arch);
  f("options", r.Options, kOmitEmpty);
  f("credentials", r.Credentials, kOmitEmpty);
  f("discovered", r.Discovered);
  f("hidden", r.Hidden);
  f("isNameUnique", r.IsNameUnique);
}

template <Rec<HostList> R, class F>
void fields(R& r, F& f) {
  f("data", r.Data);
}

template <Rec<HostAgents> R, class F>
void fields(R& r, F& f) {
  f("host", r.Host);
  f("agents", r.Agents);
}

template <Rec<HostAgentsRequest> R, class F>
void fields(R& r, F& f) {
  f("parent", r.Parent, kOmitEmpty);
  f("data", r.Data);
}

template <Rec<Result> R, class F>
void fields(R& r, F& f) {
  f("statusCode", r.StatusCode);
  f("description", r.Description, kOmitEmpty);
}

template <Rec<HostAgentsResponse> R, class F>
void fields(R& r, F& f) {
  f("data", r.Data);
  f("results", r.Results);
}

template <Rec<Tag> R, class F>
void fields(R& r, F& f) {
  f("key", r.Key);
  f("value", r.Value);
}

template <Rec<TagsPayload> R, class F>
void fields(R& r, F& f) {
  f("additions", r.Additions);
  f("removals", r.Removals);
}

template <Rec<MetricPoint> R, class F>
void fields(R& r, F& f) {
  // Capitalised keys, as the service names them.
  f("X", r.X);
  f("Y", r.Y);
}

template <Rec<MetricSeries> R, class F>
void fields(R& r, F& f) {
  f("name", r.Name);
  f("startts", r.StartTs);
  f("points", r.Points);
}

template <Rec<HostMetrics> R, class F>
void fields(R& r, F& f) {
  f("host", r.Host);
  f("metrics", r.Metrics);
}

template <Rec<Assert> R, class F>
void fields(R& r, F& f) {
  f("id", r.ID);
  f("host", r.Host);
  f("assertType", r.AssertType);
  f("checkTs", r.CheckTs);
  f("lastSeen", r.LastSeen);
  f("passed", r.Passed);
  f("suppressed", r.Suppressed);
  f("userSuppressed", r.UserSuppressed);
  f("condition", r.Condition);
  f("message", r.Message);
  f("severity", r.Severity);
  f("objectsID", r.ObjectsID, kOmitEmpty);
  // The text is inserted as JSON, so non-JSON text makes Marshal fail for the whole body. On
  // reading, the received value is re-encoded to compact text.
  f("objects", r.Objects, kOmitEmpty | kRaw);
}

template <Rec<Query> R, class F>
void fields(R& r, F& f) {
  // A query id of 42 is sent as "42", and unquoted numbers are rejected when read.
  f("id", r.Id, kQuoted);
  f("created", r.Created);
  f("type", r.Type);
  f("digest", r.Digest);
  f("tags", r.Tags);
}

template <Rec<RuleResult> R, class F>
void fields(R& r, F& f) {
  f("id", r.Id);
  f("message", r.Message, kOmitEmpty);
}

template <Rec<ExplainError> R, class F>
void fields(R& r, F& f) {
  f("code", r.Code);
  f("codeStr", r.CodeStr);
  f("message", r.Message);
}

template <Rec<QuerySample> R, class F>
void fields(R& r, F& f) {
  f("query", r.Query, kQuoted);
  f("db", r.Database);
  f("user", r.User);
  f("origin", r.Origin);
  f("applicationName", r.ApplicationName);
  f("host", r.Host);
  f("ts", r.Ts);
  f("latency", r.Latency);
  // The text bytes travel as base64. A null clears Text, and a non-string is reported as a
  // mismatch for "[]uint8". Internal is not listed, so it is never written or read.
  f("text", r.Text, kBase64);
  f("truncated", r.Truncated);
  f("sampleerror", r.SampleError, kOmitEmpty);
  f("samplewarnings", r.SampleWarnings, kOmitEmpty);
  f("plan", r.Plan, kOmitEmpty);
  // Not omitted, so an empty list is written as [].
  f("FailedRules", r.FailedRules);
  // Left out when no ExplainError is held; otherwise it is written through that record's own
  // to_json.
  f("explainError", r.ExplainError, kOmitEmpty);
  f("connectionId", r.ConnectionId, kOmitEmpty);
  f("textEmptyReason", r.TextEmptyReason, kOmitEmpty);
}

template <Rec<WaitTypeExclusions> R, class F>
void fields(R& r, F& f) {
  f("data", r.Data);
}

template <Rec<DeadlockSample> R, class F>
void fields(R& r, F& f) {
  f("query", r.Query);
  f("text", r.Text, kBase64);
}

template <Rec<Deadlock> R, class F>
void fields(R& r, F& f) {
  f("id", r.Id);
  f("host", r.Host);
  f("ts", r.Ts);
  f("hostType", r.HostType);
  f("databaseName", r.DatabaseName, kOmitEmpty);
  f("databaseVersion", r.DatabaseVersion, kOmitEmpty);
  // Details and each sample's Text travel as base64.
  f("details", r.Details, kBase64);
  f("queries", r.Queries, kOmitEmpty);
  f("samples", r.Samples, kOmitEmpty);
}

template <Rec<HostID> R, class F>
void fields(R& r, F& f) {
  f("id", r.ID);
  f("hash", r.Hash);
  f("env", r.Env);
}

// Replaces whatever j held with an empty object first, so a record whose fields are all omitted
// still writes {} rather than keeping an old value.
template <class T>
void encodeRecord(nlohmann::json& j, const T& record) {
  j = nlohmann::json::object();
  Encoder e{j};
  fields(record, e);
}

template <class T>
void decodeRecord(const nlohmann::json& j, T& record) {
  // Null leaves the record as it is, and a non-object throws. Keys the object does not mention
  // keep their current values, so decoding into a used record merges rather than resets.
  if (j.is_null()) return;
  if (!j.is_object()) json::detail::TypeMismatch(j, {}, "object");
  Decoder d{j};
  fields(record, d);
}

}  // namespace

// Defined in hb::api beside the records, where argument-dependent lookup lets nlohmann find them
// for `Json body = record` and for Decode's from_json call.
#define HB_API_DEFINE_JSON(Type)                                                   \
  void to_json(nlohmann::json& j, const Type& record) { encodeRecord(j, record); }  \
  void from_json(const nlohmann::json& j, Type& record) { decodeRecord(j, record); }
// Expands once per listed record. A record added to the list without a matching fields overload
// fails to compile here.
HB_API_RECORDS(HB_API_DEFINE_JSON)
#undef HB_API_DEFINE_JSON

}  // namespace hb::api
