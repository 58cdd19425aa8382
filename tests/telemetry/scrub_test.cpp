/*
 * Runs every input through both ScrubMetricName and ScrubMetricNameComponent. The cases show
 * lower-casing, each run of other bytes becoming one underscore, and leading underscores dropped.
 * The two differ on '.', which a name keeps and a component turns into '_': ".sda" gives "sda".
 */
#include "telemetry/scrub.hpp"

#include <gtest/gtest.h>

namespace hb {
namespace {

TEST(Scrub, MetricNamesAndComponents) {
  struct Case {
    std::string in;
    const char* name;       // ScrubMetricName
    const char* component;  // ScrubMetricNameComponent
  };
  const Case cases[] = {
      {"A.B-C", "a.b_c", "a_b_c"},
      {"Foo  Bar/Baz", "foo_bar_baz", "foo_bar_baz"},
      {"__x", "x", "x"},
      {"x__y__", "x_y_", "x_y_"},
      {"sda.1", "sda.1", "sda_1"},
      {".sda", ".sda", "sda"},
      {"Why?", "why?", "why?"},
      {"caf\xc3\xa9 bar", "caf_bar", "caf_bar"},  // each byte of a multi-byte character
      {"-+*/ ", "", ""},
      {std::string("a\0b", 3), "a_b", "a_b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricName(c.in), c.name) << c.in;
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.component) << c.in;
  }
}

}  // namespace
}  // namespace hb
