/*
 * Polls Cloud Monitoring time series for one project resource and emits them as per-second gauge
 * samples. Monitor settles credentials, the project and the instance, lists the metric descriptors
 * under the resource type's prefixes, keeps those whose name, unit, value type and kind convert,
 * and spawns one MonitorMetric task for each. Each task queries on its own offset ticker and feeds
 * points through AcceptPoints into the shared MetricStore, which turns them into per-minute rates.
 * MetricSender, awaited by Monitor itself, releases each minute after releaseDelay as 60
 * one-second samples. Closing Shared::inner stops all the tickers; it is closed on outer cancel,
 * when the last metric ends, or when Monitor finishes.
 */
#include "cloud/gcloud_monitor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cloud/gcloud_monitoring.hpp"
#include "common/text.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"
#include "telemetry/scrub.hpp"
#include "ticker/ticker.hpp"

namespace hb::gcloud {

namespace {

using std::chrono::seconds;

// A value of another kind reads as 0, and a true bool reads as 1.
double DoubleValue(const TypedValue& v) { return v.kind == ValueKind::Double ? v.doubleValue : 0; }
double Int64Value(const TypedValue& v) { return v.kind == ValueKind::Int64 ? static_cast<double>(v.int64Value) : 0; }
double BoolValue(const TypedValue& v) { return v.kind == ValueKind::Bool && v.boolValue ? 1 : 0; }

// Unix seconds as Go prints a time: "2026-12-15 12:03:30 +0000 UTC".
std::string GoTime(int64_t unixSeconds) {
  std::string iso = FormatTime(Time(seconds(unixSeconds)));  // 2026-12-15T12:03:30Z
  // Position 10 holds FormatTime's "T", and the last character is always its "Z".
  iso[10] = ' ';
  iso.pop_back();
  return iso + " +0000 UTC";
}

// Query bounds are floored, but point times are rounded, so 12:03:59.9 becomes 12:04:00 and still
// passes AddPoint's minute-alignment check.
int64_t UnixSeconds(Time t) { return std::chrono::floor<seconds>(t).time_since_epoch().count(); }
int64_t RoundedSeconds(Time t) { return std::chrono::round<seconds>(t).time_since_epoch().count(); }

}  // namespace

// Any other enum value gives an empty list, which GetMetricList reports as an unsupported resource
// type.
std::vector<std::string> MetricPrefixes(MonitoredResourceType type) {
  switch (type) {
    case MonitoredResourceType::ComputeInstance:
      return {"monitoring.googleapis.com/", "compute.googleapis.com/"};
    case MonitoredResourceType::CloudSqlDatabase:
      return {"cloudsql.googleapis.com/"};
  }
  return {};
}

// Without a ResourceID only the metric type filters, so the series of every instance or database
// in the project match. For Cloud SQL the database_id is "project:id": project p with id db gives
// "p:db".
std::string SeriesFilter(const std::string& metricType, const ResourceDescriptor& r) {
  std::string filter = "metric.type=" + text::Quote(metricType);
  if (r.ResourceID.empty()) return filter;
  switch (r.ResourceType) {
    case MonitoredResourceType::ComputeInstance:
      return filter + " AND metric.labels.instance_name=" + text::Quote(r.ResourceID);
    case MonitoredResourceType::CloudSqlDatabase:
      return filter + " AND resource.type=\"cloudsql_database\" AND resource.labels.database_id=" +
             text::Quote(r.ProjectID + ":" + r.ResourceID);
  }
  throw std::logic_error("unsupported resourceType " + std::to_string(static_cast<int>(r.ResourceType)));
}

// Repeatedly removes the first "{...}": "{packets}" becomes "", and "By{x}" becomes "By". A "{"
// with no later "}", or text such as "}{", returns an error.
std::pair<std::string, Error> NormalizeUnit(std::string_view unit) {
  std::string u(unit);
  for (size_t open; (open = u.find('{')) != std::string::npos;) {
    const size_t close = u.find('}');
    if (close == std::string::npos || close < open) return {"", Error("invalid annotation")};
    u.erase(open, close - open + 1);
  }
  return {u, Error()};
}

std::optional<std::string> ConvertMetricName(std::string_view type, std::string_view unit) {
  const size_t slash = type.find('/');
  // Rejects a type with no "/" and one with nothing before or after it.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return std::nullopt;
  const std::string_view host = type.substr(0, slash);
  std::string path(type.substr(slash + 1));
  const size_t dot = host.find('.');
  // The host must be "<prefix>.googleapis.com" with exactly one label before it, so
  // "compute.googleapis.com" passes and "a.b.googleapis.com" does not.
  if (dot == std::string_view::npos || dot == 0 || host.substr(dot + 1) != "googleapis.com") return std::nullopt;
  std::replace(path.begin(), path.end(), '/', '.');
  std::string name = ScrubMetricName("gcp.apis." + std::string(host.substr(0, dot)) + "." + path);
  // Rejects names that, after ScrubMetricName, end in "." or contain an empty segment.
  if (name.ends_with('.') || name.find("..") != std::string::npos) return std::nullopt;
  auto [u, err] = NormalizeUnit(unit);
  if (err) return std::nullopt;
  // "compute.googleapis.com/instance/cpu/utilization" with unit "10^2.%" becomes
  // "gcp.apis.compute.instance.cpu.utilization.percent", before scrubbing.
  if (u.empty() || u == "1") return name;
  // Every time unit gets ".time_us", because UnitFactor converts it to microseconds.
  if (u == "s" || u == "d" || u == "ms" || u == "us") return name + ".time_us";
  if (u == "By") {
    // ".bytes" is added only when the last segment does not already contain "bytes". Any unit not
    // matched below returns nullopt, and Monitor skips that metric.
    const std::string_view last = std::string_view(name).substr(name.rfind('.') + 1);
    return last.find("bytes") != std::string_view::npos ? name : name + ".bytes";
  }
  if (u == "10^2.%") return name + ".percent";
  return std::nullopt;
}

// Expects a unit already normalised. Values are scaled to microseconds for time units, and
// "10^2.%" is multiplied by 100, so 0.5 becomes 50. The accepted set matches ConvertMetricName's
// suffixes.
std::optional<double> UnitFactor(std::string_view u) {
  if (u.empty() || u == "1" || u == "us" || u == "By") return 1;
  if (u == "ms") return 1000;
  if (u == "s") return 1e6;
  if (u == "d") return 86400e6;
  if (u == "10^2.%") return 100;
  return std::nullopt;
}

// STRING, DISTRIBUTION and unknown types get nullptr, and Monitor skips those metrics.
ValueAdaptor AdaptorFor(std::string_view valueType) {
  if (valueType == "DOUBLE") return DoubleValue;
  if (valueType == "INT64") return Int64Value;
  if (valueType == "BOOL") return BoolValue;
  return nullptr;
}

// AddPoint's branches test these codes. 0 marks an unsupported kind.
int MetricKindCode(std::string_view kind) {
  if (kind == "CUMULATIVE") return 1;
  if (kind == "DELTA") return 2;
  if (kind == "GAUGE") return 4;
  return 0;
}

// AddPoint drops, without an error, the points of any name that was never registered.
void MetricStore::Register(const std::string& name, int kind) { states_[name].kind = kind; }

// A gauge interval with start equal to end is widened to the minute it falls in: 130 gives [120,
// 180), and -10 gives [-60, 0). Any other interval must be one aligned minute, or the error makes
// AcceptPoints remove the metric.
std::pair<bool, Error> MetricStore::AddPoint(const std::string& name, double factor, double value, int64_t start,
                                             int64_t end) {
  if (start == end) {
    // A gauge sample stands for the whole minute it falls in.
    start = start - ((start % 60) + 60) % 60;
    end = start + 60;
  } else if (start % 60 != 0 || end - start != 60) {
    return {false, Error("misaligned (startTime=" + GoTime(start) + " endTime=" + GoTime(end) + ")")};
  }
  log::Debugf("addPoint(%q) = %#v in [%s to %s]", name, value, GoTime(start), GoTime(end));
  auto it = states_.find(name);
  // A minute at or before the last accepted one is refused without an error, which makes repeated
  // polls of overlapping windows harmless.
  if (it == states_.end() || it->second.start >= start) return {false, Error()};
  State& s = it->second;
  log::Debugln("known", name, "prev", s.value, "@", GoTime(s.start), " |  new", value, "@", GoTime(start));

  double derived = 0;
  // A value of 0 or less stores 0 and yields no rate, so the next cumulative point cannot form a
  // rate from it either.
  if (value <= 0) {
    s.value = 0;
  } else if (s.kind == 2) {
    s.value = value;
    // A delta of 120 over the minute gives 2 per second.
    derived = value / 60;  // a delta covers the minute
  } else if (s.kind == 4) {
    s.value = value;
    derived = value;
  } else if (s.kind == 1) {
    const double prev = s.value;
    const int64_t t = start - s.start;
    // With 1000 at 120 and then 1600 at 180, the rate is (1600-1000)/60 = 10 per second. The first
    // point, or a drop caused by a counter reset, yields no rate but is still stored for the next
    // point.
    if (prev > 0 && t > 0 && value >= prev) derived = (value - prev) / static_cast<double>(t);
    s.value = value;
  } else {
    throw std::logic_error("unsupported metricKind " + std::to_string(s.kind));
  }
  s.start = start;
  // Only positive rates are stored, already scaled by factor, so zero-rate minutes never appear in
  // the samples.
  if (derived > 0) minutes_[start][name] = derived * factor;
  return {true, Error()};
}

// With a tick at 12:05:20 and a delay of 180s, minute is 12:05:00 and the released data minute is
// 12:02:00. Its rates go out as 60 samples stamped 12:05:00 to 12:05:59.
std::vector<Sample> MetricStore::Release(std::chrono::system_clock::time_point tick, uint64_t host, seconds delay) {
  const int64_t minute = std::chrono::floor<std::chrono::minutes>(tick).time_since_epoch().count() * 60;
  const int64_t released = minute - delay.count();
  std::vector<Sample> out;
  for (auto it = minutes_.begin(); it != minutes_.end() && it->first <= released;) {
    if (it->first == released) {
      for (int i = 0; i < 60; ++i) {
        Sample s;
        s.Host = host;
        s.Timestamp = Ts(static_cast<uint32_t>(minute + i));
        for (const auto& [name, value] : it->second) s.Add(Specimen{name, value, kGaugeType});
        out.push_back(std::move(s));
      }
    }
    // Erasing an entry means a second tick in the same minute releases nothing. A minute skipped
    // by the ticker is dropped as older; newer minutes are left for later ticks.
    it = minutes_.erase(it);  // older minutes are dropped unsent
  }
  return out;
}

bool AcceptPoints(MetricStore& store, PolledMetric& m, std::vector<Point> points) {
  // Points without an interval sort first and are then skipped. Stable sorting keeps the API's
  // order among equal end times.
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    if (!a.interval || !b.interval) return !a.interval && b.interval;
    return a.interval->end < b.interval->end;
  });
  for (const Point& p : points) {
    if (!p.value || !p.interval) continue;
    // Skips reversed intervals and points starting before lastEnd, which were already covered.
    // lastEnd moves only on accepted points.
    if (p.interval->start > p.interval->end || p.interval->start < m.lastEnd) continue;
    const double v = m.adapt(*p.value);
    auto [accepted, err] =
        store.AddPoint(m.name, m.factor, v, RoundedSeconds(p.interval->start), RoundedSeconds(p.interval->end));
    if (err) {
      log::Warnf("StackDriver metric %q cannot be processed: %s, removing", m.type, err);
      // The first error ends the batch, and the remaining points are never stored.
      return true;
    }
    if (accepted && p.interval->end > m.lastEnd) m.lastEnd = p.interval->end;
  }
  return false;
}

namespace {

// State shared by Monitor, every MonitorMetric task, MetricSender and ForwardCancel. running
// counts the live polling tasks, allDone closes when it reaches zero, and closing inner ends all
// the tickers.
struct Shared {
  MetricStore store;
  std::unique_ptr<MetricClient> client;
  ResourceDescriptor resource;
  MonitorTiming timing;
  Signal inner;
  int running = 0;
  Signal allDone;
};

// One query of a metric; true when the metric is to be removed.
asio::awaitable<bool> QueryOnce(std::shared_ptr<Shared> sh, PolledMetric* m, std::string filter,
                                std::string request) {
  const Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The window runs from the last accepted end to now, both floored to whole seconds.
  const int64_t start = UnixSeconds(m->lastEnd);
  const int64_t end = UnixSeconds(now);
  log::Debugf("StackDriver querying %q for %d..%d", m->name, start, end);
  auto [series, rpc] = co_await sh->client->ListTimeSeries(request, filter, Time(seconds(start)), Time(seconds(end)),
                                                            sh->timing.queryTimeout);
  std::vector<Point> points;
  for (TimeSeries& s : series) {
    // A series with no points removes the metric, even when an error also came back.
    if (s.points.empty()) {
      log::Warnf("StackDriver metric %q (%q) returned no new points (current:%d) and !iteratorDone, removing", m->type,
                 m->name, points.size());
      co_return true;
    }
    for (Point& p : s.points) points.push_back(std::move(p));
    if (points.size() > kMaxPoints) {
      log::Warnf("StackDriver metric %q (%q) returned more than %d points for (%v..%v), removing", m->type, m->name,
                 kMaxPoints, start, end);
      co_return true;
    }
  }
  // The series loop runs before the error is looked at, so points received before a Canceled or
  // other error still reach AcceptPoints. Only InvalidArgument and NotFound remove the metric.
  if (rpc) {
    switch (rpc.code) {
      case Code::InvalidArgument:
        log::Printf("StackDriver metric %q (%q) failed with InvalidArgument for resource %q, removing", m->type,
                    m->name, sh->resource.ResourceID);
        co_return true;
      case Code::NotFound:
        log::Printf("StackDriver metric %q (%q) not found for resource %q, removing", m->type, m->name,
                    sh->resource.ResourceID);
        co_return true;
      case Code::Canceled:
        break;
      default:
        log::Warnf("StackDriver ListTimeSeries(%q, %d..%d) Next() code=%d (%q) err=%q", m->type, start, end,
                   static_cast<int>(rpc.code), CodeName(rpc.code), rpc.err.Text());
    }
  }
  co_return AcceptPoints(sh->store, *m, std::move(points));
}

// When the last polling task ends, closing inner also stops MetricSender's ticker, which lets
// Monitor's await of it return.
void MetricEnded(Shared& sh) {
  if (--sh.running == 0) {
    sh.allDone.Close();
    sh.inner.Close();  // the last metric is gone: the sender stops too
  }
}

asio::awaitable<void> MonitorMetric(std::shared_ptr<Shared> sh, PolledMetric m) {
  auto ex = co_await asio::this_coro::executor;
  const MonitorTiming& t = sh->timing;
  // With offsetMin 0 and offsetMax 29, span is 30 and the offset falls in 0 to 29 seconds, which
  // spreads the queries of different metrics across the period.
  const int span = std::max(1, t.offsetMax - t.offsetMin + 1);
  const seconds offset = seconds(t.offsetMin + std::rand() % span) % t.pollPeriod;
  auto tick = ticker::New(ex, t.pollPeriod, offset)->WithContext(sh->inner);
  auto sub = tick->Subscribe("monitorGcMetric-" + m.name);
  Queue<ticker::Tick> ticks = sub->C();
  const std::string filter = SeriesFilter(m.type, sh->resource);
  const std::string request = "projects/" + sh->resource.ProjectID;
  log::Debugf("StackDriver monitoring %q on %q with offset=%v", m.name, sh->resource.ResourceID, offset);
  // The first query therefore reaches five minutes back.
  m.lastEnd = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
              std::chrono::minutes(5);
  for (;;) {
    std::optional<ticker::Tick> at = co_await ticks.Receive();
    if (!at) break;
    // QueryOnce gets a pointer to `m`, which lives in this coroutine's frame for as long as the
    // call is awaited.
    const bool remove = co_await QueryOnce(sh, &m, filter, request);
    if (remove) break;
  }
  sub->Unsubscribe();
  tick->Stop();
  // Reached whether the ticker closed or the metric was removed, so every task is counted down
  // exactly once.
  MetricEnded(*sh);
}

asio::awaitable<void> MetricSender(std::shared_ptr<Shared> sh, uint64_t host, Queue<Sample> out,
                                   std::shared_ptr<status::State> state) {
  auto ex = co_await asio::this_coro::executor;
  const MonitorTiming& t = sh->timing;
  auto tick = ticker::New(ex, t.senderPeriod, t.senderOffset % t.senderPeriod)->WithContext(sh->inner);
  auto sub = tick->Subscribe("metricSender");
  Queue<ticker::Tick> ticks = sub->C();
  for (;;) {
    std::optional<ticker::Tick> at = co_await ticks.Receive();
    if (!at) break;
    // Release runs on every tick even when nothing was polled, so data minutes that were missed
    // are still dropped in turn.
    std::vector<Sample> samples = sh->store.Release(*at, host, t.releaseDelay);
    bool sent = false;
    for (Sample& s : samples) {
      if (out.Closed()) break;  // the agent is stopping
      co_await out.Send(std::move(s));
      sent = true;
    }
    // Status is marked ok only after at least one sample was sent.
    if (sent && state) state->Ok();
  }
  sub->Unsubscribe();
  tick->Stop();
  log::Println("StackDriver metricSender exiting");
}

// Ends the monitor when the agent's context ends.
asio::awaitable<void> ForwardCancel(Signal outer, Signal inner) {
  using namespace asio::experimental::awaitable_operators;
  // Either signal ends the wait, so this task does not outlive a monitor that stopped on its own.
  co_await (outer.Wait() || inner.Wait());
  inner.Close();
}

// True when `d` passed before the polling tasks ended.
asio::awaitable<bool> WaitTimeout(Signal done, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The `||` operator cancels the operation that loses, and its variant index 1 means the timer
  // finished first.
  auto which = co_await (done.Wait() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 1;
}

asio::awaitable<std::pair<std::vector<PlainMetricDescriptor>, Error>> GetMetricList(MetricClient& client,
                                                                                      const ResourceDescriptor& r,
                                                                                      std::chrono::milliseconds limit) {
  using Out = std::pair<std::vector<PlainMetricDescriptor>, Error>;
  const std::vector<std::string> prefixes = MetricPrefixes(r.ResourceType);
  if (prefixes.empty()) {
    co_return Out{{}, Error("unsupported resourceType " + std::to_string(static_cast<int>(r.ResourceType)))};
  }
  // One deadline covers every prefix: each listing call gets only the time the earlier ones left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string request = "projects/" + r.ProjectID;
  std::vector<PlainMetricDescriptor> all;
  for (const std::string& prefix : prefixes) {
    const std::string filter = "metric.type=starts_with(" + text::Quote(prefix) + ")";
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto [list, rpc] = co_await client.ListMetricDescriptors(request, filter, left);
    // An error on any prefix fails the whole list, so no metrics are monitored at all.
    if (rpc) {
      co_return Out{{}, Error(log::Sprintf("ListMetricDescriptors Next() err=%q for %q", rpc.err.Text(),
                                           request + " " + filter))};
    }
    for (auto& d : list) all.push_back(std::move(d));
  }
  co_return Out{std::move(all), Error()};
}

}  // namespace

asio::awaitable<Error> Monitor(Signal cancelled, MonitorOptions o, Queue<Sample> out,
                               std::shared_ptr<status::State> state) {
  auto ex = co_await asio::this_coro::executor;
  ResourceDescriptor& r = o.resource;
  log::Printf("Stackdriver configured to monitor ProjectID=%q ResourceType=%v ResourceID=%q", r.ProjectID,
              static_cast<int>(r.ResourceType), r.ResourceID);
  net::Getenv getenv = o.getenv;
  if (!getenv) {
    getenv = [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return std::string(v ? v : "");
    };
  }
  auto metadata = std::make_shared<MetadataClient>(o.endpoints);
  std::optional<Credentials> creds;
  // An error from an explicitly named file gets a prefix, while an error from the default lookup
  // is passed on unchanged.
  if (!o.credentialsFile.empty()) {
    auto [c, err] = co_await FindDefaultCredentials(o.endpoints, getenv, o.credentialsFile, metadata);
    if (err) co_return Error("StackDriver NewMetricClient failed: " + err.Text());
    creds = std::move(c);
  } else {
    auto [c, err] = co_await FindDefaultCredentials(o.endpoints, getenv, "", metadata);
    if (err) co_return err;
    creds = std::move(c);
  }
  if (!creds) co_return Error("StackDriver unknown ProjectID (oauth2 nil)");
  if (r.ProjectID.empty()) {
    const std::string project(text::TrimSpace(creds->projectId));
    if (project.empty()) co_return Error("StackDriver unknown ProjectID (oauth2 blank)");
    r.ProjectID = project;
    log::Printf("StackDriver ProjectID defaults to %q", r.ProjectID);
  }
  // The instance name fills in the ResourceID only for Compute instances. A failure here is only
  // logged, and the filter then matches every instance in the project.
  if (r.ResourceID.empty() && r.ResourceType == MonitoredResourceType::ComputeInstance) {
    auto [name, err] = co_await metadata->InstanceName();
    if (err) {
      log::Warnf("metadata.InstanceName() failed: %v", err);
    } else if (name.empty()) {
      log::Println("metadata.InstanceName() returned a blank string");
    } else {
      r.ResourceID = name;
      log::Printf("StackDriver ResourceID defaults to %q", r.ResourceID);
    }
  }

  auto sh = std::make_shared<Shared>();
  sh->client = std::make_unique<MetricClient>(o.endpoints.monitoringBase, creds->tokens);
  sh->resource = r;
  sh->timing = o.timing;
  // Spawned before the listing, so it is already running by the time closing inner is needed to
  // end it on the error path below.
  Spawn(ex, ForwardCancel(cancelled, sh->inner), "StackDriver-cancel");

  auto [descriptors, lerr] = co_await GetMetricList(*sh->client, r, o.timing.listTimeout);
  if (lerr) {
    sh->client->Close();
    // Closing inner here lets the cancel forwarder started above end.
    sh->inner.Close();
    co_return Error("getMetricList failed: " + lerr.Text());
  }

  int started = 0;
  std::vector<PolledMetric> metrics;
  for (const PlainMetricDescriptor& d : descriptors) {
    std::optional<std::string> name = ConvertMetricName(d.Type, d.Unit);
    if (!name) {
      log::Warnf("StackDriver name conversion error for %q  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, d.ValueType,
                 d.Unit, d.MetricKind);
      continue;
    }
    // ConvertMetricName has already rejected malformed annotations, so the normalised unit is
    // valid here.
    std::optional<double> factor = UnitFactor(NormalizeUnit(d.Unit).first);
    if (!factor) {
      log::Warnf("StackDriver unsupported unit for %q  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, d.ValueType, d.Unit,
                 d.MetricKind);
      continue;
    }
    ValueAdaptor adapt = AdaptorFor(d.ValueType);
    if (adapt == nullptr) {
      // String and distribution metrics are skipped without a warning, because they are expected.
      if (d.ValueType != "STRING" && d.ValueType != "DISTRIBUTION") {
        log::Warnf("StackDriver unsupported value type for %q  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, d.ValueType,
                   d.Unit, d.MetricKind);
      }
      continue;
    }
    const int kind = MetricKindCode(d.MetricKind);
    if (kind == 0) {
      log::Warnf("StackDriver unsupported %q (->%q)  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, *name, d.ValueType,
                 d.Unit, d.MetricKind);
      continue;
    }
    log::Debugf("StackDriver monitoring %q (->%q)  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, *name, d.ValueType, d.Unit,
                d.MetricKind);
    sh->store.Register(*name, kind);
    // lastEnd is set again when MonitorMetric starts.
    metrics.push_back(PolledMetric{d.Type, *name, *factor, adapt, Time()});
    ++started;
  }
  // Set before any task is spawned, so no MetricEnded can count down from a stale value.
  sh->running = started;
  for (PolledMetric& m : metrics) {
    std::string task = "monitorGcMetric-" + m.name;
    Spawn(ex, MonitorMetric(sh, std::move(m)), std::move(task));
  }
  // With no metrics, closing both signals makes MetricSender return at once and the wait below
  // finish immediately.
  if (started == 0) {
    sh->allDone.Close();
    sh->inner.Close();
  }
  log::Printf("StackDriver: found %d metrics; monitoring %d of them", descriptors.size(), started);

  co_await MetricSender(sh, o.hostId, out, state);
  sh->client->Close();
  // The polling tasks get finishWait to notice inner closing and count down. inner is closed again
  // afterwards in case they had not yet ended it.
  const bool late = co_await WaitTimeout(sh->allDone, o.timing.finishWait);
  log::Println(late ? "StackDriver monitorMetric timeout" : "StackDriver monitorMetric finished");
  sh->inner.Close();
  co_return Error();
}

}  // namespace hb::gcloud
