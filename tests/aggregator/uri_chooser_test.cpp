#include "aggregator/uri_chooser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hb::aggregator {
namespace {

using namespace std::chrono_literals;

// One failed probe: when it failed (from the start) and what the chooser
// answers: a pause (retry the same URI) or -1 (given up).
struct Failure {
  std::chrono::milliseconds at;
  std::string uri;      // the URI that was probed
  int64_t pauseMs;      // -1: given up
};

struct ChoiceCase {
  const char* name;
  std::vector<std::string> uris;
  std::vector<Failure> failures;
  const char* left;  // Current() after the failures; nullptr: none left
};

class UriChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(UriChoice, RetriesWithinTheWindowAndGivesUpAfterIt) {
  const auto& c = GetParam();
  const auto start = UriChooser::Clock::time_point{} + 1h;
  UriChooser chooser(c.uris, start);
  for (const auto& f : c.failures) {
    ASSERT_EQ(chooser.Current(), f.uri) << "at " << f.at.count() << " ms";
    const auto pause = chooser.Failed(start + f.at);
    if (f.pauseMs < 0) {
      EXPECT_FALSE(pause.has_value()) << "at " << f.at.count() << " ms";
    } else {
      EXPECT_EQ(pause, std::chrono::nanoseconds(std::chrono::milliseconds(f.pauseMs)))
          << "at " << f.at.count() << " ms";
    }
  }
  if (c.left == nullptr) {
    EXPECT_FALSE(chooser.Current().has_value());
  } else {
    EXPECT_EQ(chooser.Current(), c.left);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UriChoice,
    ::testing::Values(
        ChoiceCase{"NoUris", {}, {}, nullptr},
        ChoiceCase{"FirstAnswers", {"a", "b"}, {}, "a"},
        ChoiceCase{"FirstRetriedUntilTheWindowEnds",
                   {"a", "b"},
                   {{0ms, "a", 300}, {300ms, "a", 300}, {3999ms, "a", 300}, {4000ms, "a", -1}},
                   "b"},
        // The window counts from the start: once it has passed, a later URI
        // gets one probe and is not retried.
        ChoiceCase{"LaterUrisGetOneProbeAfterTheWindow",
                   {"a", "b", "c"},
                   {{0ms, "a", 300}, {4100ms, "a", -1}, {4150ms, "b", -1}, {4200ms, "c", -1}},
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hb::aggregator
