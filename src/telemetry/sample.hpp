// Sample: one measurement round of one host — a time stamp and named metrics.
// Collectors build one per tick, detectors read and extend it, the aggregator
// sender flattens it into Observations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "telemetry/ts.hpp"

namespace hb {

// Type letters of a Specimen. The aggregator interprets them; in the agent only
// the text encoder tells them apart.
inline constexpr uint8_t kCountType = 'c';       // a count of this sample alone
inline constexpr uint8_t kCumulativeType = 'd';  // a counter as the source reports it
inline constexpr uint8_t kGaugeType = 'g';       // a level, or a rate or ratio we computed
inline constexpr uint8_t kDurationType = 't';    // a duration in nanoseconds

// One named metric value. Name equals the key it is stored under in a Sample.
struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;

  // Field-wise; a NaN value is never equal, as with numbers.
  friend bool operator==(const Specimen&, const Specimen&) = default;
};

// Value and time of an observation.
struct DataPoint {
  double Value = 0;
  Ts Timestamp;

  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

// Identity of an observation.
struct ObservationKey {
  uint64_t Host = 0;
  std::string Name;

  friend bool operator==(const ObservationKey&, const ObservationKey&) = default;
};

// One metric of a sample, flattened for encoding.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp;
  double Rate = 0;  // 0 when made from a sample

  Specimen GetSpecimen() const { return Specimen{Name, Value, Type}; }
  DataPoint GetDataPoint() const { return DataPoint{Value, Timestamp}; }
  ObservationKey GetObservationKey() const { return ObservationKey{Host, Name}; }

  friend bool operator==(const Observation&, const Observation&) = default;
};

// JSON form {"host", "name", "value", "ts"}; Type and Rate are not carried.
void to_json(nlohmann::json& j, const Observation& o);
void from_json(const nlohmann::json& j, Observation& o);

// A metric found by a name pattern, with the run the wildcard matched.
struct SpecimenMatch {
  Specimen Match;
  std::string Substring;
};

// Input of the disk fault detector.
struct LittleObservation {
  double Throughput = 0;
  double Concurrency = 0;
  Ts Timestamp;
};

// Hash accepting std::string and std::string_view alike, so look-ups by a
// borrowed name need no temporary string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Metrics of a sample keyed by name.
using PointMap = std::unordered_map<std::string, Specimen, NameHash, std::equal_to<>>;

// Whether name matches pattern, in which "%" stands for a run of name bytes
// up to the next "." (or the end of the name). The run may be empty only when
// a "." follows at once, so a trailing "%" needs at least one byte. On a
// match, *substring (when given) receives the run of the last "%".
bool MatchMetricName(std::string_view pattern, std::string_view name,
                     std::string* substring = nullptr);

// A Sample is a plain value: copying it copies its metrics. Between tasks it
// travels by std::move, which is cheap (the map's buckets move, nothing is
// copied); only the task holding a sample touches it.
struct Sample {
  uint64_t Host = 0;  // 0: no host
  Ts Timestamp;
  PointMap Points;

  // Stores s under its Name, replacing an earlier specimen of that name.
  void Add(Specimen s);
  bool Has(std::string_view name) const { return Points.find(name) != Points.end(); }
  // The specimen of that name, or an all-zero specimen when absent.
  Specimen Get(std::string_view name) const;
  const PointMap& GetAll() const { return Points; }
  PointMap& GetAll() { return Points; }
  size_t GetNumMetrics() const { return Points.size(); }
  // Every point whose name matches pattern (see MatchMetricName), in no
  // particular order.
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
  // One observation per point, in no particular order, with this sample's
  // Host and Timestamp and Rate 0.
  std::vector<Observation> GetObservations() const;
  // Same points with the same Name, Value and Type; Host and Timestamp are
  // not compared, and a NaN value never equals anything.
  bool Equal(const Sample& other) const;
};

}  // namespace hb

template <>
struct std::hash<hb::ObservationKey> {
  size_t operator()(const hb::ObservationKey& k) const noexcept {
    const size_t h = std::hash<std::string>{}(k.Name);
    return h ^ (std::hash<uint64_t>{}(k.Host) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
