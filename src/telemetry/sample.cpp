#include "telemetry/sample.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace hb {

void to_json(nlohmann::json& j, const Observation& o) {
  j = nlohmann::json{{"host", o.Host}, {"name", o.Name}, {"value", o.Value}, {"ts", o.Timestamp}};
}

void from_json(const nlohmann::json& j, Observation& o) {
  o = Observation{};
  j.at("host").get_to(o.Host);
  j.at("name").get_to(o.Name);
  j.at("value").get_to(o.Value);
  j.at("ts").get_to(o.Timestamp);
}

bool MatchMetricName(std::string_view pattern, std::string_view name, std::string* substring) {
  size_t p = 0, n = 0;
  std::string_view run;
  while (p < pattern.size() && n < name.size()) {
    if (pattern[p] == '%') {
      size_t end = name.find('.', n);
      if (end == std::string_view::npos) end = name.size();
      run = name.substr(n, end - n);
      n = end;
      ++p;
    } else if (pattern[p] == name[n]) {
      ++p;
      ++n;
    } else {
      return false;
    }
  }
  if (p != pattern.size() || n != name.size()) return false;
  if (substring != nullptr) *substring = run;
  return true;
}

namespace {

// Metric names are short; eight bytes a step, inlined, costs a fraction of
// std::hash's byte-wise library call, and the index only needs well-mixed
// low bits.
inline uint64_t mixWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 31);
}

inline size_t hashName(std::string_view name) {
  const char* p = name.data();
  size_t n = name.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mixWord(h, w);
  }
  uint64_t tail = 0;
  if (n >= 4) {
    uint32_t head, last;
    std::memcpy(&head, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    tail = (uint64_t{head} << 32) | last;
  } else if (n > 0) {
    tail = (uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
           static_cast<uint8_t>(p[n - 1]);
  }
  h = mixWord(h, tail) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(h ^ (h >> 29));
}

// The arrays of one destroyed PointMap: every specimen spare, the index all
// empty.
struct PooledStorage {
  std::vector<Specimen> items;
  std::vector<uint32_t> slots;
};

// Set once the thread's free list is destroyed: maps destroyed later in the
// thread's exit (statics of the main thread, say) free their arrays.
thread_local bool tFreeListGone = false;

struct FreeList {
  std::vector<PooledStorage> entries;
  FreeList() { entries.reserve(PointMap::kMaxPooled); }
  ~FreeList() { tFreeListGone = true; }
};

FreeList* freeList() {
  if (tFreeListGone) return nullptr;
  thread_local FreeList list;
  return &list;
}

}  // namespace

size_t PointMap::PooledOnThisThread() {
  const FreeList* list = freeList();
  return list == nullptr ? 0 : list->entries.size();
}

void PointMap::FreePooledOnThisThread() {
  if (FreeList* list = freeList()) list->entries.clear();
}

void PointMap::adoptPooled(size_type want) {
  if (items_.capacity() != 0 || !slots_.empty()) return;
  FreeList* list = freeList();
  if (list == nullptr || list->entries.empty()) return;
  // The smallest array with at least want specimens, else the largest: the
  // map fills it without growing, and large arrays stay for large samples.
  auto& entries = list->entries;
  size_t best = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    const size_t have = entries[i].items.size(), had = entries[best].items.size();
    const bool fits = have >= want, bestFits = had >= want;
    if (fits != bestFits ? fits : (fits ? have < had : have > had)) best = i;
  }
  items_ = std::move(entries[best].items);
  slots_ = std::move(entries[best].slots);
  if (best + 1 != entries.size()) entries[best] = std::move(entries.back());
  entries.pop_back();
  live_ = 0;
}

void PointMap::releaseStorage() noexcept {
  FreeList* list = freeList();
  if (list != nullptr && list->entries.size() < kMaxPooled && items_.capacity() != 0 &&
      items_.capacity() <= kMaxPooledCapacity) {
    std::fill(slots_.begin(), slots_.end(), 0);
    // Within the reserved capacity: does not allocate.
    list->entries.push_back(PooledStorage{std::move(items_), std::move(slots_)});
  }
  items_ = {};
  slots_ = {};
  live_ = 0;
}

PointMap::~PointMap() { releaseStorage(); }

PointMap::PointMap(const PointMap& other) { copyFrom(other); }

PointMap& PointMap::operator=(const PointMap& other) {
  if (this != &other) {
    clear();
    try {
      copyFrom(other);
    } catch (...) {
      clear();  // a partial copy has no index yet: leave the map empty, not torn
      throw;
    }
  }
  return *this;
}

void PointMap::copyFrom(const PointMap& other) {
  if (other.live_ == 0) return;
  adoptPooled(other.live_);
  items_.reserve(other.live_);
  for (const Specimen& s : other) {
    Specimen& to = nextSpare();
    to.Name.assign(s.Name);
    to.Value = s.Value;
    to.Type = s.Type;
    ++live_;
  }
  // Same specimens in the same order: the index carries over as it is.
  slots_.assign(other.slots_.begin(), other.slots_.end());
}

PointMap::PointMap(PointMap&& other) noexcept
    : items_(std::exchange(other.items_, {})),
      live_(std::exchange(other.live_, 0)),
      slots_(std::exchange(other.slots_, {})) {}

PointMap& PointMap::operator=(PointMap&& other) noexcept {
  if (this != &other) {
    releaseStorage();
    items_ = std::exchange(other.items_, {});
    live_ = std::exchange(other.live_, 0);
    slots_ = std::exchange(other.slots_, {});
  }
  return *this;
}

void PointMap::clear() {
  live_ = 0;
  std::fill(slots_.begin(), slots_.end(), 0);
}

Specimen& PointMap::nextSpare() {
  if (live_ == items_.size()) items_.emplace_back();
  return items_[live_];
}

void PointMap::reserve(size_type n) {
  adoptPooled(n);
  items_.reserve(n);
  size_t want = 16;
  while (want < 2 * n + 2) want *= 2;
  if (want <= slots_.size()) return;
  slots_.assign(want, 0);
  const size_t mask = want - 1;
  for (size_t i = 0; i < live_; ++i) {
    size_t at = hashName(items_[i].Name) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

void PointMap::growIndex() {
  // Without a size hint, the largest pooled array is the likeliest to hold
  // all names this map will get.
  if (slots_.empty()) adoptPooled(std::numeric_limits<size_type>::max());
  if (2 * (live_ + 1) + 2 > slots_.size()) reserve(2 * live_ + 8);
}

size_t PointMap::slotOf(std::string_view name, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t at = hash & mask;
  while (slots_[at] != 0 && items_[slots_[at] - 1].Name != name) at = (at + 1) & mask;
  return at;
}

PointMap::iterator PointMap::find(std::string_view name) {
  if (live_ == 0) return end();
  const uint32_t slot = slots_[slotOf(name, hashName(name))];
  return slot == 0 ? end() : items_.begin() + (slot - 1);
}

PointMap::const_iterator PointMap::find(std::string_view name) const {
  if (live_ == 0) return end();
  const uint32_t slot = slots_[slotOf(name, hashName(name))];
  return slot == 0 ? end() : items_.begin() + (slot - 1);
}

Specimen& PointMap::at(std::string_view name) {
  const auto it = find(name);
  if (it == end()) throw std::out_of_range("no metric " + std::string(name));
  return *it;
}

const Specimen& PointMap::at(std::string_view name) const {
  const auto it = find(name);
  if (it == end()) throw std::out_of_range("no metric " + std::string(name));
  return *it;
}

void PointMap::insert_or_assign(Specimen s) {
  growIndex();
  const size_t at = slotOf(s.Name, hashName(s.Name));
  if (slots_[at] != 0) {
    items_[slots_[at] - 1] = std::move(s);
    return;
  }
  Specimen& to = nextSpare();
  // A spare buffer that fits keeps serving; s frees its own either way.
  if (to.Name.capacity() >= s.Name.size()) {
    to.Name.assign(s.Name);
  } else {
    to.Name = std::move(s.Name);
  }
  to.Value = s.Value;
  to.Type = s.Type;
  slots_[at] = static_cast<uint32_t>(++live_);
}

void PointMap::Set(std::string_view name, double value, uint8_t type) {
  growIndex();
  const size_t at = slotOf(name, hashName(name));
  if (slots_[at] != 0) {
    Specimen& s = items_[slots_[at] - 1];
    s.Value = value;
    s.Type = type;
    return;
  }
  Specimen& to = nextSpare();
  // A pooled array often comes back from a sample of the same collector, its
  // spare already holding this name.
  if (to.Name != name) to.Name.assign(name);
  to.Value = value;
  to.Type = type;
  slots_[at] = static_cast<uint32_t>(++live_);
}

void Sample::Add(Specimen s) { Points.insert_or_assign(std::move(s)); }

Specimen Sample::Get(std::string_view name) const {
  const auto it = Points.find(name);
  return it == Points.end() ? Specimen{} : *it;
}

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> out;
  std::string run;
  for (const auto& [name, specimen] : Points) {
    if (MatchMetricName(pattern, name, &run)) out.push_back(SpecimenMatch{specimen, run});
  }
  return out;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, s] : Points) {
    out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

bool Sample::Equal(const Sample& other) const {
  if (Points.size() != other.Points.size()) return false;
  for (const auto& [name, s] : Points) {
    const auto it = other.Points.find(name);
    if (it == other.Points.end()) return false;
    const Specimen& o = *it;
    if (o.Name != s.Name || !(o.Value == s.Value) || o.Type != s.Type) return false;
  }
  return true;
}

}  // namespace hb
