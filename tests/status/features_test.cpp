/*
 * Tests status Feature, which keeps a state, severity and text for a named feature. It stamps
 * reports from a clock function, counts them, and sets a shared changed flag that
 * TakeFeaturesChanged reads and clears. The tests cover state and severity texts, when a report
 * restarts the state, the Ok override, conditional setters, refused arguments and attributes. They
 * also cover MirrorCheckin, which turns a check-in's reports, including a supervised time-out,
 * into feature states.
 */
#include "status/features.hpp"

#include "runtime/task.hpp"
#include "status/checkin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace hb::status {
namespace {

using S = ServiceState;

// A feature on a clock the test moves.
struct Clocked {
  uint32_t now = 1000;
  // The clock lambda captures this, so changing `now` moves the timestamps of later reports; a
  // copy of Clocked would still read the original's `now`.
  Feature f{"replication", "follows the primary", [this] { return Ts(now); }};
};

TEST(FeatureStates, TextsAndDefaultSeverities) {
  // 0 and 10 are refused as states elsewhere and both read "?" here; default severity is checked
  // only for 1 to 9.
  const std::vector<std::tuple<int, const char*, const char*>> states = {
      {0, "?", "info"},
      {1, "Uninitialized", "info"},
      {2, "Unsupported", "info"},
      {3, "Disabled", "info"},
      {4, "Initializing", "info"},
      {5, "Cancelled", "info"},
      {6, "Ok", "info"},
      {7, "SetupRequired", "warn"},
      {8, "TemporaryFailure", "warn"},
      {9, "Failed", "error"},
      {10, "?", "info"},
  };
  for (const auto& [v, text, severity] : states) {
    const auto s = static_cast<ServiceState>(v);
    EXPECT_EQ(StateText(s), text) << v;
    if (v >= 1 && v <= 9) {
      EXPECT_EQ(SeverityText(DefaultSeverity(s)), severity) << v;
    }
  }
  EXPECT_EQ(SeverityText(Severity::Default), "?");
  EXPECT_EQ(SeverityText(Severity::Info), "info");
  EXPECT_EQ(SeverityText(Severity::Warn), "warn");
  EXPECT_EQ(SeverityText(Severity::Error), "error");
  EXPECT_EQ(SeverityText(static_cast<Severity>(4)), "?");
}

TEST(FeatureStates, OnlyAChangeOfStateOrSeverityRestartsTheState) {
  Clocked c;
  // The changed flag is shared, so it is cleared first to make the next check reflect only this
  // report.
  TakeFeaturesChanged();
  c.f.SetStateExtra(S::TemporaryFailure, Severity::Default, "connection refused");
  auto s = c.f.Snapshot();
  EXPECT_EQ(s.current.state, S::TemporaryFailure);
  EXPECT_EQ(s.current.severity, Severity::Warn);
  EXPECT_EQ(s.current.extra, "connection refused");
  // Severity::Default resolved to Warn for TemporaryFailure, and the state started at the clock's
  // 1000.
  EXPECT_EQ(s.stateStartingTs, 1000u);
  EXPECT_TRUE(TakeFeaturesChanged());

  // The same state with another text: only the report is counted.
  c.now = 1010;
  c.f.SetStateExtra(S::TemporaryFailure, Severity::Default, "timed out");
  s = c.f.Snapshot();
  // With the same state and severity, the text and start time keep their first values, and no
  // change is flagged.
  EXPECT_EQ(s.current.extra, "connection refused");
  EXPECT_EQ(s.stateStartingTs, 1000u);
  EXPECT_EQ(s.stateLastTs, 1010u);
  EXPECT_EQ(s.totalReports, 2u);
  EXPECT_FALSE(TakeFeaturesChanged());

  // Another severity is a change, and Ok never keeps a text.
  c.now = 1020;
  c.f.SetStateExtra(S::TemporaryFailure, Severity::Error, "down");
  EXPECT_EQ(c.f.Snapshot().stateStartingTs, 1020u);
  EXPECT_EQ(c.f.Snapshot().current.extra, "down");
  // Ok resolves Default to Info and drops "fine"; this is the fourth report, including the two
  // unchanged ones before.
  c.f.SetStateExtra(S::Ok, Severity::Default, "fine");
  EXPECT_EQ(c.f.Snapshot().current.extra, "");
  EXPECT_EQ(c.f.Snapshot().current.severity, Severity::Info);
  EXPECT_EQ(c.f.Snapshot().totalReports, 4u);
  EXPECT_TRUE(TakeFeaturesChanged());
}

TEST(FeatureStates, TheOkOverrideReplacesOk) {
  Clocked c;
  // Disabled with Default resolves to Info, and this state and text are shown in place of every
  // later Ok.
  c.f.OverrideOkState(S::Disabled, Severity::Default, "turned off");
  c.f.SetState(S::Ok);
  auto s = c.f.Snapshot();
  EXPECT_EQ(s.current.state, S::Disabled);
  EXPECT_EQ(s.current.severity, Severity::Info);
  EXPECT_EQ(s.current.extra, "turned off");
  // Uninitialized removes the override.
  c.f.OverrideOkState(S::Uninitialized, Severity::Default, "");
  c.f.SetState(S::Ok);
  EXPECT_EQ(c.f.Snapshot().current.state, S::Ok);
}

TEST(FeatureStates, ConditionalChanges) {
  Clocked c;
  c.f.SetState(S::Initializing);
  c.f.SetStateIf(S::Ok, S::Failed, Severity::Default, "");
  EXPECT_EQ(c.f.Snapshot().current.state, S::Initializing);
  // SetStateIf changes the state only when it currently equals the first argument; SetStateIfNot
  // changes it only when it differs.
  c.f.SetStateIf(S::Initializing, S::Ok, Severity::Default, "");
  EXPECT_EQ(c.f.Snapshot().current.state, S::Ok);
  c.f.SetStateIfNot(S::Ok, S::Failed, Severity::Default, "");
  EXPECT_EQ(c.f.Snapshot().current.state, S::Ok);
  c.f.SetStateIfNot(S::Disabled, S::SetupRequired, Severity::Default, "");
  EXPECT_EQ(c.f.Snapshot().current.state, S::SetupRequired);
  EXPECT_EQ(c.f.Snapshot().current.severity, Severity::Warn);
}

TEST(FeatureStates, ProgrammingErrorsAreRefused) {
  Clocked c;
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"Uninitialized", [&] { c.f.SetState(S::Uninitialized); }},
      {"state 0", [&] { c.f.SetState(static_cast<S>(0)); }},
      {"state 10", [&] { c.f.SetState(static_cast<S>(10)); }},
      {"severity 4", [&] { c.f.SetStateExtra(S::Ok, static_cast<Severity>(4), ""); }},
      {"override with state 10", [&] { c.f.OverrideOkState(static_cast<S>(10), Severity::Default, ""); }},
      {"override with severity 4", [&] { c.f.OverrideOkState(S::Disabled, static_cast<Severity>(4), ""); }},
  };
  for (const auto& [name, call] : cases) {
    try {
      call();
      ADD_FAILURE() << name << ": accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "invalid state") << name;
    }
  }
  // Each refused call throws before being counted, so the report count stays 0.
  EXPECT_EQ(c.f.Snapshot().totalReports, 0u);
  EXPECT_THROW(c.f.SetAttribute("", "x"), std::logic_error);
}

TEST(FeatureStates, AttributesChangeOnlyWhenTheirValueDoes) {
  Clocked c;
  TakeFeaturesChanged();
  c.f.SetAttribute("mode", "");  // the first one creates the map, even empty
  EXPECT_TRUE(TakeFeaturesChanged());
  c.now = 1005;
  c.f.SetAttribute("other", "");  // absent counts as empty: no change
  EXPECT_FALSE(TakeFeaturesChanged());
  // No change leaves stateLastTs at 1000 even though the clock reads 1005.
  EXPECT_EQ(c.f.Snapshot().stateLastTs, 1000u);
  c.f.SetAttribute("mode", "async");
  EXPECT_TRUE(TakeFeaturesChanged());
  EXPECT_EQ(c.f.Snapshot().stateLastTs, 1005u);
  EXPECT_EQ(c.f.Snapshot().attributes, (std::map<std::string, std::string>{{"mode", "async"}}));
}

TEST(FeatureStates, MirrorsACheckinState) {
  Clocked c;
  auto state = Start("features.mirrored");
  // From here each check-in report updates the feature at once, as the record taken after every
  // call shows.
  c.f.MirrorCheckin(*state);
  std::vector<std::pair<S, std::string>> seen;
  auto record = [&] { seen.emplace_back(c.f.Snapshot().current.state, c.f.Snapshot().current.extra); };
  state->Ok();
  record();
  state->Error("broken");
  record();
  state->Ok();
  record();
  state->Unfinished("no password");
  record();
  state->Warn("slow");
  record();
  state->Exit();
  record();
  // Ok maps to Ok and Error to TemporaryFailure with no text, while Unfinished gives
  // TemporaryFailure with a fixed credentials text. The Warn after it leaves state and text
  // unchanged, and Exit after that Warn gives Failed.
  EXPECT_THAT(seen, ::testing::ElementsAre(std::pair<S, std::string>{S::Ok, ""},
                                           std::pair<S, std::string>{S::TemporaryFailure, ""},
                                           std::pair<S, std::string>{S::Ok, ""},
                                           std::pair<S, std::string>{S::TemporaryFailure,
                                                                     "incorrect or missing db credentials"},
                                           std::pair<S, std::string>{S::TemporaryFailure,
                                                                     "incorrect or missing db credentials"},
                                           std::pair<S, std::string>{S::Failed, ""}));
}

asio::awaitable<void> SilentThenOk(Feature* f, std::vector<std::pair<S, std::string>>* seen) {
  auto ex = co_await asio::this_coro::executor;
  auto state = StartWithTimeout(ex, "features.timeout", std::chrono::milliseconds(20));
  f->MirrorCheckin(*state);
  auto record = [&] { seen->emplace_back(f->Snapshot().current.state, f->Snapshot().current.extra); };
  state->Ok();
  record();
  // Sixty milliseconds of silence exceeds the 20 ms time-out, so the supervisor's Timeout reaches
  // the feature as TemporaryFailure with text "timeout".
  co_await Sleep(std::chrono::milliseconds(60));
  record();
  state->Ok();
  record();
  state->Exit();
  record();
  // Exit after an Ok gives Cancelled, unlike Failed after a Warn above; the sleep leaves time for
  // the supervisor to end.
  co_await Sleep(std::chrono::milliseconds(30));
}

TEST(FeatureStates, ACheckinTimeoutIsATemporaryFailure) {
  Clocked c;
  std::vector<std::pair<S, std::string>> seen;
  RunToCompletion(SilentThenOk(&c.f, &seen));
  EXPECT_THAT(seen, ::testing::ElementsAre(std::pair<S, std::string>{S::Ok, ""},
                                           std::pair<S, std::string>{S::TemporaryFailure, "timeout"},
                                           std::pair<S, std::string>{S::Ok, ""},
                                           std::pair<S, std::string>{S::Cancelled, ""}));
}

}  // namespace
}  // namespace hb::status
