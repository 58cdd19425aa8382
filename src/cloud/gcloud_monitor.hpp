// Copies the Google Cloud Monitoring metrics of the agent's own Compute
// Engine instance into the sample stream. The monitor lists the descriptors
// under the resource's prefixes, keeps those it can convert and polls each
// once a minute; points become per-second rates or plain values in the
// agent's units, kept by minute, and a sender releases each minute some
// minutes later (so that Google's late points are in) as sixty one-second
// samples.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/gcloud_auth.hpp"
#include "cloud/gcloud_json.hpp"
#include "common/error.hpp"
#include "runtime/queue.hpp"
#include "runtime/signal.hpp"
#include "status/checkin.hpp"
#include "telemetry/sample.hpp"

namespace hb::gcloud {

// 1: a Compute Engine instance; 2: a Cloud SQL database.
enum class MonitoredResourceType : int { ComputeInstance = 1, CloudSqlDatabase = 2 };

struct ResourceDescriptor {
  std::string ProjectID;
  MonitoredResourceType ResourceType = MonitoredResourceType::ComputeInstance;
  std::string ResourceID;
};

// Metric-type prefixes listed for a resource type; empty for unknown ones.
std::vector<std::string> MetricPrefixes(MonitoredResourceType type);
// The time-series filter of one metric: its type and the resource's terms.
std::string SeriesFilter(const std::string& metricType, const ResourceDescriptor& resource);

// "s{CPU}" → "s"; an unclosed annotation is an error.
std::pair<std::string, Error> NormalizeUnit(std::string_view unit);
// The agent's name of a Google metric type with this unit, or none.
std::optional<std::string> ConvertMetricName(std::string_view type, std::string_view unit);
// The factor to the agent's unit of a normalised unit, or none.
std::optional<double> UnitFactor(std::string_view normalizedUnit);
// Turns a typed value into a double; one per supported value type.
using ValueAdaptor = double (*)(const TypedValue&);
ValueAdaptor AdaptorFor(std::string_view valueType);
// 1 CUMULATIVE, 2 DELTA, 4 GAUGE; 0 for kinds that are not monitored.
int MetricKindCode(std::string_view kind);

// Per-metric states and the values by minute, shared by the polling tasks
// and the sender.
class MetricStore {
 public:
  void Register(const std::string& name, int kind);
  // A point of [start, end] in Unix seconds. Accepted false: repeated, older
  // or unknown; an error: misaligned.
  std::pair<bool, Error> AddPoint(const std::string& name, double factor, double value, int64_t start, int64_t end);
  // A sender round at tick: the minute `delay` before the tick's minute as
  // sixty samples stamped from the tick's minute on; that minute and older
  // ones are dropped.
  std::vector<Sample> Release(std::chrono::system_clock::time_point tick, uint64_t host, std::chrono::seconds delay);
  // Minute start (Unix seconds) → agent name → value.
  const std::map<int64_t, std::map<std::string, double>>& Minutes() const { return minutes_; }

 private:
  struct State {
    double value = 0;
    int64_t start = 0;
    int kind = 0;
  };
  std::map<std::string, State> states_;
  std::map<int64_t, std::map<std::string, double>> minutes_;
};

// One monitored metric as a polling task sees it.
struct PolledMetric {
  std::string type;
  std::string name;
  double factor = 1;
  ValueAdaptor adapt = nullptr;
  // End of the last accepted point.
  Time lastEnd;
};

// Most points one query may bring.
inline constexpr size_t kMaxPoints = 1000;

// Takes the points of one answer into the store, oldest first. True when the
// metric must be removed (a misaligned point).
bool AcceptPoints(MetricStore& store, PolledMetric& metric, std::vector<Point> points);

// Periods and delays; tests shorten them.
struct MonitorTiming {
  std::chrono::seconds pollPeriod{60};
  // Each metric is polled at a random second of the period in this range
  // (taken modulo the period).
  int offsetMin = 8;
  int offsetMax = 54;
  std::chrono::seconds senderPeriod{60};
  std::chrono::seconds senderOffset{59};
  // A minute is released this long after its start.
  std::chrono::seconds releaseDelay{360};
  std::chrono::milliseconds queryTimeout{10000};
  std::chrono::milliseconds listTimeout{10000};
  std::chrono::milliseconds finishWait{2000};
};

struct MonitorOptions {
  std::string credentialsFile;  // empty: the default credentials
  uint64_t hostId = 0;
  ResourceDescriptor resource;
  Endpoints endpoints;
  net::Getenv getenv;  // empty: the process environment
  MonitorTiming timing;
};

// Runs until `cancelled` closes or no metric is left, then returns success;
// errors before polling starts are returned (a missing default credential
// reads "could not find default credentials").
asio::awaitable<Error> Monitor(Signal cancelled, MonitorOptions options, Queue<Sample> out,
                               std::shared_ptr<status::State> state);

}  // namespace hb::gcloud
