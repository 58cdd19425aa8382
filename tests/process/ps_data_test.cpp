// The process table: rates, identity by pid and start time, purging,
// ranking and the bounded tracker.
#include "process/ps_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace hb::process {
namespace {

const Ts kT0(1700000000);

// A process's counters at one scan.
struct Seen {
  std::string name;
  uint32_t pid;
  uint64_t start;
  uint64_t utime;
  uint64_t stime = 0;
  uint64_t vsize = 0;
  uint64_t rss = 0;
};

void Add(PsData& d, const Seen& s, Ts ts, const IOStats* io = nullptr) {
  d.AddVal(s.name, s.pid, 1, s.start, s.utime, s.stime, s.vsize, s.rss, io, ts);
}

std::vector<std::string> Names(const std::vector<ProgramData*>& list) {
  std::vector<std::string> names;
  for (const ProgramData* p : list) names.push_back(p->Name);
  return names;
}

TEST(PsData, RatesNeedTwoScansAndNeverCrossProcesses) {
  PsData d;
  Add(d, {"db", 10, 500, 100000}, kT0);
  d.Purge();
  // Seen for the first time: 0, however large the counter.
  EXPECT_EQ(d.GetProgram("db")->UserTicks(), 0);

  Add(d, {"db", 10, 500, 100200}, kT0.Add(2));
  d.Purge();
  EXPECT_EQ(d.GetProgram("db")->UserTicks(), 100);

  // A counter going backwards gives 0 for that scan.
  Add(d, {"db", 10, 500, 50}, kT0.Add(3));
  d.Purge();
  EXPECT_EQ(d.GetProgram("db")->UserTicks(), 0);

  // The pid now names another process of the same name that started later:
  // its counter is compared with nothing.
  Add(d, {"db", 10, 900, 5000}, kT0.Add(4));
  d.Purge();
  EXPECT_EQ(d.GetProgram("db")->UserTicks(), 0);
  EXPECT_EQ(d.TotalPIDs(), 1);
  Add(d, {"db", 10, 900, 5010}, kT0.Add(5));
  d.Purge();
  EXPECT_EQ(d.GetProgram("db")->UserTicks(), 10);
}

TEST(PsData, ProcessesOfOneNameAreOneProgram) {
  PsData d;
  IOStats io{100, 200, 1, 2, 4096, 0, 0};
  for (int scan = 0; scan < 2; ++scan) {
    const Ts ts = kT0.Add(static_cast<uint32_t>(scan));
    Add(d, {"worker", 20, 1, 10u + 5u * scan, 3u * scan, 1000, 4096}, ts, &io);
    d.AddVal("worker", 21, 7, 2, 40u + 7u * scan, 0, 2000, 8192, &io, ts);
    Add(d, {"other", 30, 1, 0, 0, 10, 10}, ts);
    io.Rchar += 1000;
    if (scan == 0) {
      d.Purge();
      d.GetCatchall();
    }
  }
  const ProgramData* w = d.GetProgram("worker");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Pids.size(), 2u);
  EXPECT_EQ(w->UserTicks(), 12);
  EXPECT_EQ(w->SystemTicks(), 3);
  EXPECT_EQ(w->VirtualMem(), 3000);
  EXPECT_EQ(w->ResidentMem(), 12288);
  EXPECT_EQ(w->CharsRead(), 1000 + 1000);
  EXPECT_EQ(d.TotalPIDs(), 3);

  auto [total, pids] = d.GetCatchall();
  EXPECT_EQ(pids, 3);
  EXPECT_EQ(total.userTime, 12);
  EXPECT_EQ(total.virtualMem, 3010);
  EXPECT_EQ(total.charsRead, 2000);
  // The sums start again.
  EXPECT_EQ(d.GetCatchall().first.virtualMem, 0);
}

TEST(PsData, PurgeDropsWhatTheScanDidNotSee) {
  PsData d;
  Add(d, {"a", 1, 1, 0}, kT0);
  Add(d, {"a", 2, 1, 0}, kT0);
  Add(d, {"b", 3, 1, 0}, kT0);
  EXPECT_TRUE(d.Purge().empty());
  EXPECT_EQ(d.TotalPIDs(), 3);

  Add(d, {"a", 1, 1, 0}, kT0.Add(1));
  EXPECT_EQ(d.Purge(), std::vector<std::string>{"b"});
  EXPECT_EQ(d.GetProgram("b"), nullptr);
  EXPECT_EQ(d.GetProgram("a")->Pids.size(), 1u);
  EXPECT_EQ(d.TotalPIDs(), 1);

  // A pid that moved to another program (exec) leaves the old one.
  Add(d, {"c", 1, 1, 0}, kT0.Add(2));
  EXPECT_EQ(d.Purge(), std::vector<std::string>{"a"});
  EXPECT_EQ(d.TotalPIDs(), 1);
}

TEST(PsData, GetTopRanksHighestFirst) {
  PsData d;
  const std::vector<std::pair<std::string, uint64_t>> load{{"p1", 10}, {"p2", 50}, {"p3", 30}, {"p4", 0}, {"p5", 20}};
  for (uint32_t scan = 0; scan < 2; ++scan) {
    uint32_t pid = 100;
    for (const auto& [name, perSecond] : load) Add(d, {name, pid++, 1, perSecond * scan, 0, perSecond}, kT0.Add(scan));
    d.Purge();
  }
  EXPECT_EQ(Names(d.GetTop(10, CompUticks)), (std::vector<std::string>{"p2", "p3", "p5", "p1", "p4"}));
  EXPECT_EQ(Names(d.GetTop(2, CompUticks)), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_EQ(Names(d.GetTop(3, CompVirtualMem)), (std::vector<std::string>{"p2", "p3", "p5"}));
  EXPECT_TRUE(d.GetTop(0, CompUticks).empty());
  // All equal: every one is ranked, the list stays at n.
  EXPECT_EQ(d.GetTop(3, CompSticks).size(), 3u);
}

TEST(ProcessStatusTracker, EvictsTheLeastRecentlyRefreshed) {
  PsData d;
  for (const char* n : {"A", "B", "C"}) Add(d, {n, static_cast<uint32_t>(n[0]), 1, 0}, kT0);
  d.Purge();
  ProcessStatusTracker t(2);
  t.AddTrackedProgram(*d.GetProgram("A"));
  t.AddTrackedProgram(*d.GetProgram("B"));
  t.AddTrackedProgram(*d.GetProgram("A"));
  t.AddTrackedProgram(*d.GetProgram("C"));
  EXPECT_EQ(t.GetNumTracked(), 2);
  EXPECT_TRUE(t.GetTrackedPrograms().contains("A"));
  EXPECT_TRUE(t.GetTrackedPrograms().contains("C"));
  EXPECT_FALSE(t.GetTrackedPrograms().contains("B"));
  EXPECT_FALSE(d.GetProgram("B")->UsageListNode.has_value());
  EXPECT_EQ(t.Usage(), (UsageList{"A", "C"}));

  // A program that ended is removed by name after it has left the table.
  Add(d, {"A", 'A', 1, 0}, kT0.Add(1));
  Add(d, {"B", 'B', 1, 0}, kT0.Add(1));
  for (const auto& gone : d.Purge()) t.RemoveTrackedProgram(gone);
  EXPECT_EQ(t.GetNumTracked(), 1);
  EXPECT_EQ(t.Usage(), (UsageList{"A"}));
  t.RemoveTrackedProgram("never tracked");
  EXPECT_EQ(t.GetNumTracked(), 1);
}

TEST(ProgramData, ContextSwitchesReadEachStatusFileOncePerScan) {
  hb::testing::TempDir tmp("hb-ctxt");
  auto status = [&](uint64_t v, uint64_t nv) {
    std::filesystem::create_directories(tmp.path() / "50");
    std::ofstream(tmp.path() / "50/status") << "voluntary_ctxt_switches:\t" << v
                                             << "\nnonvoluntary_ctxt_switches:\t" << nv << "\n";
  };
  ProcReader r(tmp.path().string());
  PsData d;
  Add(d, {"sw", 50, 1, 0}, kT0);
  ProgramData& p = *d.GetProgram("sw");

  status(100, 10);
  EXPECT_EQ(p.ContextSwitches(kT0, r), std::make_pair(0.0, 0.0));
  status(300, 50);
  EXPECT_EQ(p.ContextSwitches(kT0.Add(2), r), std::make_pair(100.0, 20.0));
  // The same scan again: the file is not read, the rates stay.
  status(1000, 1000);
  EXPECT_EQ(p.ContextSwitches(kT0.Add(2), r), std::make_pair(100.0, 20.0));
  EXPECT_TRUE(CompContextSwitches(kT0.Add(2), r)(p, p));
}

}  // namespace
}  // namespace hb::process
