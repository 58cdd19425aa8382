// Sample: one measurement round of one host — a time stamp and named metrics.
// Collectors build one per tick, detectors read and extend it, the aggregator
// sender flattens it into Observations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// Metrics of a sample keyed by name: each Specimen once, its Name the key,
// in the order they were first stored. A map of strings would hold every
// name twice and allocate a node per metric; here a sample with n metrics
// owns one array of specimens and one index of slot numbers. Iterating
// yields Specimen&, which binds as [name, specimen] like a map entry (see
// the tuple protocol below). Copies are deep; a moved-from map is empty.
//
// Storage is recycled per thread: collectors build a sample each tick and
// the sender destroys it on the same thread, so a destroyed map hands its
// arrays, with their specimens and the name buffers in them, to a small
// free list of the thread, and the next map takes them and writes names
// into the buffers in place instead of allocating each name again. Hence
// items_ may hold spare specimens past the live ones.
class PointMap {
 public:
  using value_type = Specimen;
  using iterator = std::vector<Specimen>::iterator;
  using const_iterator = std::vector<Specimen>::const_iterator;
  using size_type = std::size_t;

  // Arrays the free list of a thread holds at most; further ones are freed.
  static constexpr size_t kMaxPooled = 16;
  // Arrays with room for more specimens than this are freed, not pooled, so
  // one huge sample does not pin its memory.
  static constexpr size_t kMaxPooledCapacity = 2048;
  // How many arrays the free list of the calling thread holds.
  static size_t PooledOnThisThread();
  // Frees the arrays the free list of the calling thread holds.
  static void FreePooledOnThisThread();

  PointMap() = default;
  PointMap(const PointMap& other);
  PointMap& operator=(const PointMap& other);
  PointMap(PointMap&& other) noexcept;
  PointMap& operator=(PointMap&& other) noexcept;
  ~PointMap();

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.begin() + static_cast<std::ptrdiff_t>(live_); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.begin() + static_cast<std::ptrdiff_t>(live_); }
  size_type size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Keeps the storage for the metrics stored next.
  void clear();
  // Room for n metrics without growing.
  void reserve(size_type n);

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // Throws std::out_of_range when absent.
  Specimen& at(std::string_view name);
  const Specimen& at(std::string_view name) const;

  // Stores s under its Name, replacing an earlier specimen of that name.
  void insert_or_assign(Specimen s);
  // As insert_or_assign, but copies the name only when it is new.
  void Set(std::string_view name, double value, uint8_t type);

 private:
  // The index slot of name: the one holding it, or the empty one where it
  // would go.
  size_t slotOf(std::string_view name, size_t hash) const;
  // Makes room for one more item in the index, rebuilding it when needed.
  void growIndex();
  // The spare specimen past the live ones, made when there is none; the
  // caller fills it and counts it live.
  Specimen& nextSpare();
  // Copies the live specimens and the index of other into this map.
  void copyFrom(const PointMap& other);
  // Takes arrays from the thread's free list when this map has none.
  void adoptPooled(size_type want);
  // Hands the arrays to the thread's free list (or frees them), leaving
  // this map empty and without storage.
  void releaseStorage() noexcept;

  // Specimens [0, live_) are the metrics; the rest are spare, kept for
  // their name buffers.
  std::vector<Specimen> items_;
  size_t live_ = 0;
  // Open addressing with linear probing: 0 is empty, i + 1 is items_[i].
  // Its size is 0 or a power of two above twice the number of live items.
  std::vector<uint32_t> slots_;
};

// Whether name matches pattern, in which "%" stands for a run of name bytes
// up to the next "." (or the end of the name). The run may be empty only when
// a "." follows at once, so a trailing "%" needs at least one byte. On a
// match, *substring (when given) receives the run of the last "%".
bool MatchMetricName(std::string_view pattern, std::string_view name,
                     std::string* substring = nullptr);

// A Sample is a plain value: copying it copies its metrics. Between tasks it
// travels by std::move, which is cheap (the arrays move, nothing is copied);
// only the task holding a sample touches it.
struct Sample {
  uint64_t Host = 0;  // 0: no host
  Ts Timestamp;
  PointMap Points;

  // Stores s under its Name, replacing an earlier specimen of that name.
  void Add(Specimen s);
  bool Has(std::string_view name) const { return Points.contains(name); }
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

// A Specimen binds as [name, specimen], so loops over a PointMap read as over
// a map: for (const auto& [name, s] : sample.Points). The name is const.
namespace hb {
template <std::size_t I>
decltype(auto) get(Specimen& s) {
  static_assert(I < 2);
  if constexpr (I == 0) {
    return static_cast<const std::string&>(s.Name);
  } else {
    return static_cast<Specimen&>(s);
  }
}
template <std::size_t I>
decltype(auto) get(const Specimen& s) {
  static_assert(I < 2);
  if constexpr (I == 0) {
    return static_cast<const std::string&>(s.Name);
  } else {
    return static_cast<const Specimen&>(s);
  }
}
}  // namespace hb

template <>
struct std::tuple_size<hb::Specimen> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, hb::Specimen> {
  using type = const std::string;
};
template <>
struct std::tuple_element<1, hb::Specimen> {
  using type = hb::Specimen;
};

template <>
struct std::hash<hb::ObservationKey> {
  size_t operator()(const hb::ObservationKey& k) const noexcept {
    const size_t h = std::hash<std::string>{}(k.Name);
    return h ^ (std::hash<uint64_t>{}(k.Host) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
