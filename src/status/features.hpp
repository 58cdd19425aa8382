// Feature states: the state of an optional capability of the agent as the
// service shows it, with a severity, an explanatory text and free attributes.
// This agent creates no feature and publishes none; the rules are kept so a
// feature added later behaves like those of the other agents.
#pragma once

#include "status/checkin.hpp"
#include "telemetry/ts.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hb::status {

enum class ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

// 0 in a request stands for the state's default severity.
enum class Severity : uint8_t { Default = 0, Info = 1, Warn = 2, Error = 3 };

// "Uninitialized" ... "Failed"; "?" for any other value.
std::string StateText(ServiceState s);
// "info", "warn", "error"; "?" for any other value.
std::string SeverityText(Severity s);
// Info up to Ok, Warn for SetupRequired and TemporaryFailure, Error for
// Failed.
Severity DefaultSeverity(ServiceState s);

struct FeatureState {
  ServiceState state = ServiceState::Uninitialized;
  Severity severity = Severity::Default;
  std::string extra;
};

// What a feature looks like at one moment.
struct FeatureSnapshot {
  std::string name;
  std::string description;
  FeatureState current;
  std::map<std::string, std::string> attributes;
  uint32_t stateStartingTs = 0;  // last change of state or severity
  uint32_t stateLastTs = 0;      // last report or attribute change
  uint32_t totalReports = 0;
};

// A feature. All features share one lock; a feature is never destroyed while
// a check-in state it mirrors may still change.
class Feature {
 public:
  using Clock = std::function<Ts()>;
  Feature(std::string name, std::string description, Clock now = Ts::Now);

  void SetState(ServiceState state) { SetStateExtra(state, Severity::Default, ""); }
  // A state from Unsupported to Failed and a severity up to Error, else a
  // programming error (std::logic_error "invalid state"). Ok is replaced by
  // the overriding state when one is set. Only a change of state or severity
  // stores the text and restarts the state's time; every report counts.
  void SetStateExtra(ServiceState state, Severity severity, const std::string& extra);
  void SetStateIf(ServiceState expected, ServiceState state, Severity severity, const std::string& extra);
  void SetStateIfNot(ServiceState unwanted, ServiceState state, Severity severity, const std::string& extra);
  // What Ok means for this feature; Uninitialized removes the override.
  void OverrideOkState(ServiceState state, Severity severity, const std::string& extra);
  // An empty key is a programming error ("blank attributes not allowed").
  void SetAttribute(const std::string& key, const std::string& value);
  // Follows the check-in state's changes from now on.
  void MirrorCheckin(State& state);

  FeatureSnapshot Snapshot() const;

 private:
  void SetLocked(ServiceState state, Severity severity, const std::string& extra);

  std::string name_;
  std::string description_;
  FeatureState current_;
  FeatureState okState_;
  std::unique_ptr<std::map<std::string, std::string>> attributes_;  // created on first use
  uint32_t stateStartingTs_ = 0;
  uint32_t stateLastTs_ = 0;
  uint32_t totalReports_ = 0;
  Clock now_;
};

// Raised by every change of a state, severity or attribute of any feature;
// returns the flag and lowers it.
bool TakeFeaturesChanged();

// The process-wide registry (empty in this agent).
std::shared_ptr<Feature> NewFeature(const std::string& name, const std::string& description);
std::vector<FeatureSnapshot> RegisteredFeatures();

}  // namespace hb::status
