#include "telemetry/sample.hpp"

#include <nlohmann/json.hpp>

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

void Sample::Add(Specimen s) {
  std::string key = s.Name;
  Points.insert_or_assign(std::move(key), std::move(s));
}

Specimen Sample::Get(std::string_view name) const {
  const auto it = Points.find(name);
  return it == Points.end() ? Specimen{} : it->second;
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
    const Specimen& o = it->second;
    if (o.Name != s.Name || !(o.Value == s.Value) || o.Type != s.Type) return false;
  }
  return true;
}

}  // namespace hb
