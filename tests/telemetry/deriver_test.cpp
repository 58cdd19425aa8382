#include "telemetry/deriver.hpp"

#include <gtest/gtest.h>

namespace hb {
namespace {

TEST(Deriver, RatesFromReadings) {
  struct Step {
    double value;
    uint32_t ts;
    double rate;
  };
  const Step steps[] = {
      {10, 100, 0},  // first reading
      {25, 105, 3},
      {5, 106, 0},   // counter went backwards
      {8, 107, 3},
      {9, 107, 0},   // time did not advance
      {9, 106, 0},   // time went backwards
      {19, 111, 2},  // from (9, 106)
  };
  Deriver d;
  for (const auto& s : steps) {
    EXPECT_DOUBLE_EQ(d.Add(s.value, Ts(s.ts)), s.rate) << s.value << "@" << s.ts;
    EXPECT_EQ(d.CurrentTs(), Ts(s.ts));
  }
}

TEST(Deriver, ZeroTimeMeansNoReading) {
  Deriver d;
  EXPECT_EQ(d.Add(5, Ts(0)), 0);
  EXPECT_EQ(d.Add(10, Ts(5)), 0);  // previous time 0 counts as no reading
  EXPECT_EQ(d.Add(20, Ts(10)), 2);
}

TEST(Deriver, DerivativeAndAdvanceDoNotStoreTheValue) {
  Deriver d;
  d.Add(100, Ts(10));
  EXPECT_EQ(d.Derivative(120, Ts(20)), 2);
  EXPECT_EQ(d.Derivative(130, Ts(20)), 3);  // still measured from (100, 10)
  EXPECT_EQ(d.CurrentTs(), Ts(10));

  d.Advance(Ts(15));
  EXPECT_EQ(d.CurrentTs(), Ts(15));
  EXPECT_EQ(d.Add(120, Ts(20)), 4);  // (120-100)/(20-15)
}

}  // namespace
}  // namespace hb
