/*
 * Keeps a process-wide registry of named features, each with a current service state, a severity,
 * a text and optional attributes. One registry mutex guards both the registry and every feature's
 * fields. The public setters lock it and call SetLocked, which validates the request, applies the
 * Ok override and the default severity, and raises the shared changed flag on a real change.
 * MirrorCheckin ties a feature to a check-in State by turning each stored check-in text into a
 * service state. Readers take Snapshot copies, and TakeFeaturesChanged reads and clears the
 * changed flag.
 */
#include "status/features.hpp"

#include "log/log.hpp"

#include <mutex>
#include <stdexcept>

namespace hb::status {
namespace {

struct Registry {
  std::mutex mu;  // guards every feature and the registry itself
  bool changed = false;
  std::map<std::string, std::shared_ptr<Feature>> features;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

bool Valid(ServiceState s) {
  const auto v = static_cast<uint8_t>(s);
  // Accepts exactly the enumerators 1 (Uninitialized) to 9 (Failed) and rejects any other cast
  // byte.
  return v >= 1 && v <= 9;
}

}  // namespace

std::string StateText(ServiceState s) {
  switch (s) {
    case ServiceState::Uninitialized: return "Uninitialized";
    case ServiceState::Unsupported: return "Unsupported";
    case ServiceState::Disabled: return "Disabled";
    case ServiceState::Initializing: return "Initializing";
    case ServiceState::Cancelled: return "Cancelled";
    case ServiceState::Ok: return "Ok";
    case ServiceState::SetupRequired: return "SetupRequired";
    case ServiceState::TemporaryFailure: return "TemporaryFailure";
    case ServiceState::Failed: return "Failed";
  }
  return "?";
}

std::string SeverityText(Severity s) {
  switch (s) {
    case Severity::Info: return "info";
    case Severity::Warn: return "warn";
    case Severity::Error: return "error";
    case Severity::Default: break;
  }
  return "?";
}

Severity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::SetupRequired:
    case ServiceState::TemporaryFailure: return Severity::Warn;
    case ServiceState::Failed: return Severity::Error;
    default: return Severity::Info;
  }
}

Feature::Feature(std::string name, std::string description, Clock now)
    : name_(std::move(name)), description_(std::move(description)), now_(std::move(now)) {}

void Feature::SetLocked(ServiceState state, Severity severity, const std::string& extra) {
  // Uninitialized (1) is valid only as the initial state and as an override reset, so setters
  // reject it here.
  if (!(static_cast<uint8_t>(state) >= 2 && Valid(state)) || static_cast<uint8_t>(severity) > 3) {
    throw std::logic_error("invalid state");
  }
  ServiceState s = state;
  Severity sev = severity;
  std::string text = extra;
  // The override replaces the whole request, severity and text included. For example, Ok
  // overridden to SetupRequired with Default severity ends up as Warn.
  if (s == ServiceState::Ok && okState_.state != ServiceState::Uninitialized) {
    s = okState_.state;
    sev = okState_.severity;
    text = okState_.extra;
  }
  if (sev == Severity::Default) sev = DefaultSeverity(s);
  const uint32_t now = now_().value;
  // The comparison uses the resolved state and severity. Repeating TemporaryFailure with a new
  // text therefore only moves stateLastTs_ and the report count, and the new text is dropped.
  if (s != current_.state || sev != current_.severity) {
    TheRegistry().changed = true;
    current_.state = s;
    current_.extra = s == ServiceState::Ok ? "" : text;
    current_.severity = sev;
    stateStartingTs_ = now;
  }
  stateLastTs_ = now;
  ++totalReports_;
}

void Feature::SetStateExtra(ServiceState state, Severity severity, const std::string& extra) {
  std::lock_guard lock(TheRegistry().mu);
  SetLocked(state, severity, extra);
}

void Feature::SetStateIf(ServiceState expected, ServiceState state, Severity severity, const std::string& extra) {
  std::lock_guard lock(TheRegistry().mu);
  if (current_.state == expected) SetLocked(state, severity, extra);
}

void Feature::SetStateIfNot(ServiceState unwanted, ServiceState state, Severity severity, const std::string& extra) {
  std::lock_guard lock(TheRegistry().mu);
  if (current_.state != unwanted) SetLocked(state, severity, extra);
}

void Feature::OverrideOkState(ServiceState state, Severity severity, const std::string& extra) {
  if (!Valid(state) || static_cast<uint8_t>(severity) > 3) throw std::logic_error("invalid state");
  std::lock_guard lock(TheRegistry().mu);
  okState_ = {state, severity, extra};
}

void Feature::SetAttribute(const std::string& key, const std::string& value) {
  if (key.empty()) throw std::logic_error("blank attributes not allowed");
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  // The first attribute of a feature is always stored, even with an empty value. After that, a
  // missing key counts as an empty value, so setting "" on it changes nothing.
  if (!attributes_) {
    attributes_ = std::make_unique<std::map<std::string, std::string>>();
  } else {
    auto it = attributes_->find(key);
    const std::string& stored = it == attributes_->end() ? std::string() : it->second;
    if (stored == value) return;
  }
  (*attributes_)[key] = value;
  stateLastTs_ = now_().value;
  r.changed = true;
}

void Feature::MirrorCheckin(State& state) {
  // Runs under the check-in state's own lock, then takes the feature lock.
  state.Subscribe([this](const std::string& stored) {
    struct Mapping {
      const char* checkin;
      ServiceState state;
      const char* extra;
    };
    static constexpr Mapping kMappings[] = {
        {"Started", ServiceState::Initializing, ""},
        {"OK", ServiceState::Ok, ""},
        {"Warn", ServiceState::TemporaryFailure, ""},
        {"Error", ServiceState::TemporaryFailure, ""},
        {"Timeout", ServiceState::TemporaryFailure, "timeout"},
        {"Unfinished", ServiceState::TemporaryFailure, "incorrect or missing db credentials"},
        {"ExitedOK", ServiceState::Cancelled, ""},
        {"ExitedWarn", ServiceState::Failed, ""},
        {"Exited", ServiceState::Failed, ""},
    };
    for (const auto& m : kMappings) {
      if (stored == m.checkin) return SetStateExtra(m.state, Severity::Default, m.extra);
    }
    log::Warnln("MirrorCheckin: unknown checkin state", stored);
  });
}

FeatureSnapshot Feature::Snapshot() const {
  std::lock_guard lock(TheRegistry().mu);
  FeatureSnapshot s{name_, description_, current_, {}, stateStartingTs_, stateLastTs_, totalReports_};
  if (attributes_) s.attributes = *attributes_;
  return s;
}

bool TakeFeaturesChanged() {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  const bool changed = r.changed;
  r.changed = false;
  return changed;
}

std::shared_ptr<Feature> NewFeature(const std::string& name, const std::string& description) {
  auto f = std::make_shared<Feature>(name, description);
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  // A second feature with the same name replaces the first in the registry; the earlier pointer
  // still works but is no longer listed.
  r.features[name] = f;
  return f;
}

std::vector<FeatureSnapshot> RegisteredFeatures() {
  std::vector<std::shared_ptr<Feature>> features;
  {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mu);
    for (const auto& [name, f] : r.features) features.push_back(f);
  }
  std::vector<FeatureSnapshot> out;
  for (const auto& f : features) out.push_back(f->Snapshot());
  return out;
}

}  // namespace hb::status
