#include "aggregator/pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "helpers.hpp"

namespace hb::aggregator {
namespace {

using namespace std::chrono_literals;
using aggrtest::MakeSample;

constexpr uint32_t kSecond = 1700000000;

std::chrono::system_clock::time_point At(std::chrono::milliseconds into, uint32_t second = kSecond) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(second) + into);
}

// Samples carry their number in the host field, so the order can be checked.
Sample Numbered(uint64_t n, int metrics, uint32_t ts = kSecond) { return MakeSample(n, Ts(ts), metrics); }

std::vector<uint64_t> Hosts(const std::vector<Sample>& v) {
  std::vector<uint64_t> h;
  for (auto& s : v) h.push_back(s.Host);
  return h;
}

TEST(Pacer, SampleOfAnEarlierSecondGoesAtOnce) {
  pacer p;
  std::vector<Sample> out;
  p.Arrive(Numbered(1, 3, kSecond - 1), At(100ms), out);
  EXPECT_EQ(Hosts(out), std::vector<uint64_t>{1});
  EXPECT_EQ(p.Pending(), 0u);
}

TEST(Pacer, SamplesOfThisSecondAreHeldWithinTheWindow) {
  pacer p;
  std::vector<Sample> out;
  p.Arrive(Numbered(1, 3), At(0ms), out);
  p.Arrive(Numbered(2, 3), At(724ms), out);
  p.Arrive(Numbered(3, 3, kSecond + 5), At(10ms), out);  // a later second too
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(p.Pending(), 3u);
}

TEST(Pacer, ArrivalAfterTheWindowSendsTheHeldOnesFirst) {
  pacer p;
  std::vector<Sample> out;
  p.Arrive(Numbered(1, 10), At(5ms), out);
  p.Arrive(Numbered(2, 20), At(6ms), out);
  p.Arrive(Numbered(3, 1), At(800ms), out);
  EXPECT_EQ(Hosts(out), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(p.Pending(), 0u);
  // The average learns the 30 metrics held back: (30 + 14 * 100) / 15.
  EXPECT_DOUBLE_EQ(p.Average(), (30 + 14 * 100.0) / 15);

  // Nothing arrived since: the average stays.
  out.clear();
  p.Arrive(Numbered(4, 1), At(900ms), out);
  EXPECT_EQ(Hosts(out), std::vector<uint64_t>{4});
  EXPECT_DOUBLE_EQ(p.Average(), (30 + 14 * 100.0) / 15);
}

TEST(Pacer, StepsReleaseInProportionToTheTimePassed) {
  pacer p;  // average 100: cap (300 + 25) / 50 = 6 metrics a step
  std::vector<Sample> out;
  for (uint64_t i = 1; i <= 6; ++i) p.Arrive(Numbered(i, 4), At(1ms), out);

  p.Tick(29ms, out);  // not past the first step
  EXPECT_TRUE(out.empty());

  // 145 ms elapsed: 20 metrics due, capped at 6: samples go until 6 are sent.
  p.Tick(174ms, out);
  EXPECT_EQ(Hosts(out), (std::vector<uint64_t>{1, 2}));

  // 174 ms elapsed: 24 due less 8 sent = 16, capped at 6: up to 14.
  out.clear();
  p.Tick(203ms, out);
  EXPECT_EQ(Hosts(out), (std::vector<uint64_t>{3, 4}));

  // Past the window: everything left.
  out.clear();
  p.Tick(726ms, out);
  EXPECT_EQ(Hosts(out), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(p.Pending(), 0u);
}

TEST(Pacer, EveryStepSendsAtLeastOneSample) {
  pacer p;
  std::vector<Sample> out;
  p.Arrive(Numbered(1, 50), At(1ms), out);
  p.Arrive(Numbered(2, 50), At(1ms), out);
  p.Tick(30ms, out);  // 1 ms elapsed: nothing due yet
  EXPECT_EQ(Hosts(out), std::vector<uint64_t>{1});
  out.clear();
  p.Tick(59ms, out);  // far behind its quota already
  EXPECT_EQ(Hosts(out), std::vector<uint64_t>{2});
}

TEST(Pacer, ANewSecondStartsItsCountAfresh) {
  pacer p;
  std::vector<Sample> out;
  p.Arrive(Numbered(1, 40), At(1ms), out);
  p.Tick(400ms, out);  // sends it; the list is empty again
  EXPECT_EQ(Hosts(out), std::vector<uint64_t>{1});

  out.clear();
  for (uint64_t i = 2; i <= 4; ++i) p.Arrive(Numbered(i, 2, kSecond + 1), At(1ms, kSecond + 1), out);
  // 116 ms elapsed: 16 due, capped at 6; the 40 of the last second do not
  // count against this one.
  p.Tick(145ms, out);
  EXPECT_EQ(Hosts(out), (std::vector<uint64_t>{2, 3, 4}));
}

TEST(Pacer, FlushSendsEverythingOldestFirst) {
  pacer p;
  std::vector<Sample> out;
  for (uint64_t i = 1; i <= 5; ++i) p.Arrive(Numbered(i, 100), At(2ms), out);
  p.Flush(out);
  EXPECT_EQ(Hosts(out), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  out.clear();
  p.Flush(out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace hb::aggregator
