#include "telemetry/sample.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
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

size_t hashName(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

PointMap::PointMap(PointMap&& other) noexcept
    : items_(std::exchange(other.items_, {})), slots_(std::exchange(other.slots_, {})) {}

PointMap& PointMap::operator=(PointMap&& other) noexcept {
  if (this != &other) {
    items_ = std::exchange(other.items_, {});
    slots_ = std::exchange(other.slots_, {});
  }
  return *this;
}

void PointMap::clear() {
  items_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
}

void PointMap::reserve(size_type n) {
  items_.reserve(n);
  size_t want = 16;
  while (want < 2 * n + 2) want *= 2;
  if (want <= slots_.size()) return;
  slots_.assign(want, 0);
  const size_t mask = want - 1;
  for (size_t i = 0; i < items_.size(); ++i) {
    size_t at = hashName(items_[i].Name) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

void PointMap::growIndex() {
  if (2 * (items_.size() + 1) + 2 > slots_.size()) reserve(2 * items_.size() + 8);
}

size_t PointMap::slotOf(std::string_view name, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t at = hash & mask;
  while (slots_[at] != 0 && items_[slots_[at] - 1].Name != name) at = (at + 1) & mask;
  return at;
}

PointMap::iterator PointMap::find(std::string_view name) {
  if (items_.empty()) return items_.end();
  const uint32_t slot = slots_[slotOf(name, hashName(name))];
  return slot == 0 ? items_.end() : items_.begin() + (slot - 1);
}

PointMap::const_iterator PointMap::find(std::string_view name) const {
  if (items_.empty()) return items_.end();
  const uint32_t slot = slots_[slotOf(name, hashName(name))];
  return slot == 0 ? items_.end() : items_.begin() + (slot - 1);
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
  items_.push_back(std::move(s));
  slots_[at] = static_cast<uint32_t>(items_.size());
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
  items_.push_back(Specimen{std::string(name), value, type});
  slots_[at] = static_cast<uint32_t>(items_.size());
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
