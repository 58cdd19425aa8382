/*
 * Tests FaultDetector: building detectors from names, registering a set of them, the life of one
 * fault from first report to end, and forwarding faults to a queue. A fault reported through
 * AddObservation is handed out once by UnrecordedFaults when it begins and once by EndedFaults
 * when it ends, with the same UUID both times.
 */
#include "faults/fault_detector.hpp"

#include "log/log.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hb::faults {
namespace {

TEST(FaultDetectorTest, CreatesDetectorsByName) {
  struct Case {
    std::string name;
    size_t stallModels;  // 0: a pile-up detector; npos: unknown
  };
  constexpr size_t kUnknown = std::string::npos;
  // A name is a kind, stall or pile-up, with at most one ":" part. stall:disk gets 40 throughput
  // models and any other stall name gets 25. A second ":" or an unknown kind gives no detector and
  // an error quoting the name.
  const Case cases[] = {
      {"stall:disk", 40}, {"stall", 25},        {"stall:other", 25}, {"pile-up", 0},
      {"pile-up:disk", 0}, {"stall:disk:x", kUnknown}, {"disk", kUnknown}, {"", kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, err] = FaultDetector::createDetector(c.name);
    if (c.stallModels == kUnknown) {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(err.Text(), "afd: unknown detector \"" + c.name + "\"");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    if (c.stallModels == 0) {
      EXPECT_NE(dynamic_cast<PileUpDetector*>(d.get()), nullptr);
      continue;
    }
    auto* stall = dynamic_cast<StallDetector*>(d.get());
    ASSERT_NE(stall, nullptr);
    EXPECT_EQ(stall->ThroughputOptimizer().Models().size(), c.stallModels);
  }
}

TEST(FaultDetectorTest, FailedRegistrationKeepsTheSet) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"stall:disk"}));
  // A list with one unknown name leaves the earlier set in place, and a good list replaces the set
  // rather than adding to it.
  Error err = fd.Register({"pile-up", "bogus:x"});
  EXPECT_EQ(err.Text(), "afd: unknown detector \"bogus:x\"");
  EXPECT_EQ(fd.Registered(), std::vector<std::string>{"stall:disk"});
  ASSERT_FALSE(fd.Register({"pile-up", "stall"}));
  EXPECT_EQ(fd.Registered(), (std::vector<std::string>{"pile-up", "stall"}));
}

// The pile-up detector reports from the 60th second of concurrency >= 100.
TEST(FaultDetectorTest, FaultGrowsWhileReportedAndEndsOnce) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"pile-up"}));
  uint32_t second = 1000;
  // Fifty-nine seconds at 150 pass unreported; the sixtieth starts the fault.
  for (int i = 1; i < 60; ++i) ASSERT_FALSE(fd.AddObservation({0, 150, Ts(second++)}));
  const uint32_t start = second;
  EXPECT_TRUE(fd.AddObservation({0, 150, Ts(second++)}));
  auto begun = fd.UnrecordedFaults();
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0].Start, start);
  EXPECT_EQ(begun[0].Duration, 1);
  // The Score at concurrency 150 is 15; the ended fault below keeps 30, from the 300 second, as
  // the highest seen.
  EXPECT_EQ(begun[0].Score, 15);
  EXPECT_EQ(begun[0].Category, "pile-up");
  EXPECT_EQ(begun[0].UUID.size(), 32u);
  EXPECT_TRUE(fd.UnrecordedFaults().empty());

  EXPECT_TRUE(fd.AddObservation({0, 300, Ts(second++)}));
  EXPECT_TRUE(fd.AddObservation({0, 200, Ts(second++)}));
  EXPECT_TRUE(fd.UnrecordedFaults().empty()) << "an ongoing fault begins once";
  EXPECT_TRUE(fd.EndedFaults().empty());

  EXPECT_FALSE(fd.AddObservation({0, 99, Ts(second++)}));
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].UUID, begun[0].UUID);
  EXPECT_EQ(ended[0].Start, start);
  // Three seconds were reported, at 150, 300 and 200; the 99 second ends the fault without adding
  // to it.
  EXPECT_EQ(ended[0].Duration, 3);
  EXPECT_EQ(ended[0].Score, 30);  // the highest severity
  EXPECT_TRUE(fd.EndedFaults().empty());
  EXPECT_FALSE(fd.AddObservation({0, 99, Ts(second++)}));
  EXPECT_TRUE(fd.EndedFaults().empty());
}

struct Forwarded {
  bool all = false;
  std::vector<std::string> decorated;
};

asio::awaitable<Forwarded> forward(std::vector<api::Event> events, Queue<api::Event> q) {
  Forwarded out;
  // decorate is called on every event, sent or not, as the expected e0 to e3 shows.
  std::function<void(api::Event&)> decorate = [&out](api::Event& e) {
    e.Level = "warn";
    out.decorated.push_back(e.UUID);
  };
  std::string destination = "tracker";
  out.all = co_await FaultDetector::ForwardFaults(std::move(events), q, std::move(destination), std::move(decorate));
  co_return out;
}

TEST(FaultDetectorTest, ForwardFaultsGivesUpOnAFullQueue) {
  std::vector<std::string> logged;
  log::UseOutput([&](std::string_view l) { logged.emplace_back(l); });
  // Capacity 5 with 3 already queued leaves room for 2, so e0 and e1 go in, and e2 and e3 are each
  // logged and dropped without waiting.
  Queue<api::Event> q(5);
  for (int i = 0; i < 3; ++i) q.TrySend(api::Event{});
  std::vector<api::Event> events(4);
  for (size_t i = 0; i < events.size(); ++i) events[i].UUID = "e" + std::to_string(i);

  const Forwarded f = RunToCompletion(forward(events, q));
  log::UseStderr();
  EXPECT_FALSE(f.all);
  EXPECT_EQ(f.decorated, (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
  // Takes out the three events queued beforehand to reach the forwarded ones.
  q.TryReceive();
  q.TryReceive();
  q.TryReceive();
  ASSERT_EQ(q.Size(), 2u);
  for (const char* uuid : {"e0", "e1"}) {
    const api::Event e = *q.TryReceive();
    EXPECT_EQ(e.UUID, uuid);
    EXPECT_EQ(e.Level, "warn");
  }
  std::vector<std::string> warnings;
  for (const auto& l : logged) {
    if (l.find("unable to send fault event") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("unable to send fault event e2 to tracker"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("unable to send fault event e3 to tracker"), std::string::npos) << warnings[1];

  const std::vector<api::Event> none;
  // With nothing to forward, ForwardFaults reports that all were sent.
  EXPECT_TRUE(RunToCompletion(forward(none, q)).all);
}

}  // namespace
}  // namespace hb::faults
