/*
 * Tests the disk stall detector on simulated disk counters. DiskCounters turns a series of
 * per-second throughput and concurrency values into cumulative samples for one device.
 * DiskStallDetector::Detect is awaited on each sample in order and adds an
 * average-I/Os-in-progress gauge to it. The detector puts a stall on the recorded queue when it
 * begins and on the events queue when it ends. One detector and one DiskCounters are shared
 * through a test, so the seconds and totals run on without gaps.
 */
#include "faults/disk_stall.hpp"
#include "faults/series.hpp"

#include "log/log.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace hb::faults {
namespace {

using testing::LoadSeries;
using testing::SeriesPoint;

constexpr uint64_t kHost = 4242;
constexpr uint32_t kFirstSecond = 1'700'000'000;
// I/O time a second of the simulated disk; its weighted time is the average
// number of I/Os in progress times this.
constexpr double kIoUsPerSecond = 500'000;

// Turns per-second (throughput, concurrency) into the cumulative counters of
// the disk collector's samples for device "sda".
class DiskCounters {
 public:
  // Each call adds one second. With concurrency 20, weighted time grows by 20 × 500'000 =
  // 10'000'000 and I/O time by 500'000, and the ratio of the two deltas gives back the 20 that the
  // priming test checks on its second sample.
  Sample Next(const SeriesPoint& p) {
    tput_ += p.throughput;
    ioUs_ += kIoUsPerSecond;
    weightedUs_ += p.concurrency * kIoUsPerSecond;
    Sample s;
    s.Host = kHost;
    s.Timestamp = Ts(kFirstSecond + second_++);
    s.Add(Specimen{"os.disk.sda.tput", tput_, kCumulativeType});
    s.Add(Specimen{"os.disk.sda.total_io_us", ioUs_, kCumulativeType});
    s.Add(Specimen{"os.disk.sda.weighted_io_us", weightedUs_, kCumulativeType});
    return s;
  }
  uint32_t NextSecond() const { return kFirstSecond + second_; }

 private:
  double tput_ = 0, ioUs_ = 0, weightedUs_ = 0;
  uint32_t second_ = 0;
};

// A stall that deepens every second: I/Os complete ever more slowly while
// requests keep piling up, until the disk recovers at once.
std::vector<SeriesPoint> deepeningStall(int seconds) {
  std::vector<SeriesPoint> out;
  for (int k = 0; k < seconds; ++k) {
    // At k = 0 the point is (18000, 40) and at k = 6 it is about (4941, 700), so throughput falls
    // as concurrency climbs. Throughput stays positive only while 1.4^k is under 10, that is, up
    // to k = 6.
    out.push_back({20000 - 2000 * std::pow(1.4, k), 20 + 20 * std::pow(1.8, k)});
  }
  return out;
}

struct Queues {
  // recorded takes a fault when it begins; events takes it when it ends.
  Queue<api::Event> recorded{5};
  Queue<api::Event> events{10};
  std::vector<Sample> samples;
};

asio::awaitable<void> detectAll(DiskStallDetector& d, std::vector<Sample>& samples) {
  // Detect adds its gauge into the sample it is given, which is why the vectors are passed by
  // reference and checked afterwards.
  for (auto& s : samples) co_await d.Detect(s);
}

void detect(DiskStallDetector& d, std::vector<Sample>& samples) { RunToCompletion(detectAll(d, samples)); }

std::vector<Sample> samplesOf(const std::vector<SeriesPoint>& series, DiskCounters& counters) {
  std::vector<Sample> out;
  for (const auto& p : series) out.push_back(counters.Next(p));
  return out;
}

// Healthy seconds until the disk models are trusted. The priming sample
// feeds them a (0, 0) observation, which the slow disk models take about a
// healthy series' length to forget.
void warmUp(DiskStallDetector& d, DiskCounters& counters) {
  const auto healthy = LoadSeries("healthy.txt");
  // Two passes through the healthy series on the same counters, so the seconds and totals never go
  // back.
  for (int i = 0; i < 2; ++i) {
    std::vector<Sample> samples = samplesOf(healthy, counters);
    detect(d, samples);
  }
}

TEST(DiskStallDetectorTest, FirstSampleOnlyPrimes) {
  // With or without detection, the first sample has no earlier counters to take a difference from,
  // so its gauge is 0; the second gives the configured concurrency of 20.
  for (bool disabled : {false, true}) {
    Queues r;
    DiskStallDetector d(kHost, disabled, r.recorded, r.events);
    DiskCounters counters;
    std::vector<Sample> samples = samplesOf({{20000, 20}, {20000, 20}}, counters);
    detect(d, samples);
    EXPECT_EQ(samples[0].Get("os.disk.sda.avg_ios_in_progress"), (Specimen{"os.disk.sda.avg_ios_in_progress", 0, kGaugeType}));
    EXPECT_DOUBLE_EQ(samples[1].Get("os.disk.sda.avg_ios_in_progress").Value, 20);
  }
}

TEST(DiskStallDetectorTest, DeviceWithoutIoTimesIsSkipped) {
  Queues r;
  DiskStallDetector d(kHost, false, r.recorded, r.events);
  // Each pass keeps the same detector but uses a fresh DiskCounters and drops one of the two I/O
  // time counters; without either one, no gauge is added.
  for (const char* missing : {"os.disk.sda.total_io_us", "os.disk.sda.weighted_io_us"}) {
    DiskCounters counters;
    Sample full = counters.Next({20000, 20});
    Sample s;
    s.Timestamp = full.Timestamp;
    for (const auto& [name, specimen] : full.Points) {
      if (name != missing) s.Add(specimen);
    }
    std::vector<Sample> samples{s};
    detect(d, samples);
    EXPECT_FALSE(samples[0].Has("os.disk.sda.avg_ios_in_progress")) << missing;
  }
}

TEST(DiskStallDetectorTest, SevenSecondStallGivesOneFaultAndOneEvent) {
  Queues r;
  DiskStallDetector d(kHost, false, r.recorded, r.events);
  DiskCounters counters;
  warmUp(d, counters);
  ASSERT_EQ(r.recorded.Size(), 0u);
  ASSERT_EQ(r.events.Size(), 0u);

  // The stall begins at the second after the warm-up, and both the recorded and the ended event
  // must report that second as Start.
  const uint32_t stallStart = counters.NextSecond();
  std::vector<Sample> stall = samplesOf(deepeningStall(7), counters);
  std::vector<Sample> after = samplesOf({{20000, 20}, {20000, 20}}, counters);

  // Within its first second the fault goes to the tracker.
  std::vector<Sample> first{stall[0]};
  detect(d, first);
  ASSERT_EQ(r.recorded.Size(), 1u);
  const api::Event recorded = *r.recorded.TryReceive();
  EXPECT_EQ(recorded.Start, stallStart);
  EXPECT_EQ(recorded.Duration, 1);
  EXPECT_EQ(recorded.Host, kHost);
  EXPECT_EQ(recorded.Type, "Disk Device Stall");
  EXPECT_EQ(recorded.Category, "stall:disk");
  EXPECT_EQ(recorded.Metric, "os.disk.sda.tput");
  EXPECT_EQ(recorded.Level, "warn");
  EXPECT_EQ(recorded.UUID.size(), 32u);
  EXPECT_EQ(recorded.Message, log::Sprintf("Disk Stall - Device sda, Duration 1.000000, Severity %f", recorded.Score));
  EXPECT_EQ(recorded.Meta, "");

  std::vector<Sample> rest(stall.begin() + 1, stall.end());
  detect(d, rest);
  EXPECT_EQ(r.recorded.Size(), 0u) << "a fault in progress is recorded once";
  EXPECT_EQ(r.events.Size(), 0u) << "no event before the stall ends";
  for (const auto& s : rest) EXPECT_FALSE(s.Has("os.disk.sda.harbinet_faults"));

  detect(d, after);
  // The fault count is added only to the first healthy sample after the stall. The ended event
  // keeps the recorded one's UUID and Start, while Duration covers all seven stall seconds.
  EXPECT_EQ(after[0].Get("os.disk.sda.harbinet_faults"), (Specimen{"os.disk.sda.harbinet_faults", 1, kCountType}));
  EXPECT_FALSE(after[1].Has("os.disk.sda.harbinet_faults"));
  ASSERT_EQ(r.events.Size(), 1u);
  const api::Event ended = *r.events.TryReceive();
  EXPECT_EQ(ended.UUID, recorded.UUID);
  EXPECT_EQ(ended.Start, stallStart);
  EXPECT_EQ(ended.Duration, 7);
  EXPECT_GE(ended.Score, recorded.Score);  // the highest severity seen
  EXPECT_EQ(ended.Type, "Disk Device Stall");
  EXPECT_EQ(ended.Category, "stall:disk");
  EXPECT_EQ(ended.Metric, "os.disk.sda.tput");
  EXPECT_EQ(ended.Message, log::Sprintf("Disk Stall - Device sda, Duration 7.000000, Severity %f", ended.Score));
  EXPECT_EQ(ended.Meta, R"({"device":"sda","metrics":["os.disk.sda.avg_ios_in_progress"]})");
  EXPECT_EQ(r.recorded.Size(), 0u);
}

TEST(DiskStallDetectorTest, DisabledDetectionStillAddsConcurrency) {
  Queues r;
  DiskStallDetector d(kHost, true, r.recorded, r.events);
  DiskCounters counters;
  // The warm-up runs with detection disabled too, so the flag is the only difference from the
  // seven-second test.
  warmUp(d, counters);
  // The stall that raises a fault when detection is on.
  std::vector<Sample> samples = samplesOf(deepeningStall(7), counters);
  std::vector<Sample> after = samplesOf({{20000, 20}}, counters);
  samples.push_back(after[0]);
  detect(d, samples);
  for (const auto& s : samples) {
    EXPECT_GT(s.Get("os.disk.sda.avg_ios_in_progress").Value, 0);
    EXPECT_FALSE(s.Has("os.disk.sda.harbinet_faults"));
  }
  EXPECT_EQ(r.recorded.Size(), 0u);
  EXPECT_EQ(r.events.Size(), 0u);
}

}  // namespace
}  // namespace hb::faults
