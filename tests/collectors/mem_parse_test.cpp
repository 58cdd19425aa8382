/*
 * Tests parsing of /proc/meminfo and /proc/vmstat text and the sample built from the result.
 * parseMem chains parseMemStatus and memStatusSample into one ParseResult. On failure it pairs a
 * pointless sample with the error, so tests check error and metrics the same way. One test
 * compares every point from an edge fixture; a case table gives each input's expected error text
 * and the metrics that must or must not appear.
 */
#include "collectors/mem.hpp"

#include "parse_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace hb::collectors {
namespace {

// A fixed host and timestamp, checked to pass unchanged into the sample.
constexpr uint64_t kHost = 42;
const Ts kTs(1700000000);

// On error the sample has no points, so Has is false for every name a failing case lists.
ParseResult parseMem(const std::string& meminfo, const std::string& vmstat) {
  auto [st, err] = parseMemStatus(meminfo, vmstat);
  if (err) return {Sample{kHost, kTs, {}}, err};
  return {memStatusSample(st, kHost, kTs), {}};
}

TEST(ParseMemStatus, KilobytesBecomeBytesAndUsedIsDerived) {
  const auto [s, err] = parseMem(fixture("mem-edge/meminfo"), fixture("mem-edge/vmstat"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(s.Timestamp, kTs);
  // MemAvailable and the huge-page keys are not kept; a vmstat key this
  // table does not know, with more columns than it had, is ignored; a value
  // that is not a number reads as 0.
  const std::map<std::string, std::pair<double, char>> want{
      {"os.mem.bytes_total", {16384.0 * 1024, G}},
      {"os.mem.bytes_free", {4096.0 * 1024, G}},
      {"os.mem.bytes_buffers", {1024.0 * 1024, G}},
      {"os.mem.bytes_cached", {2048.0 * 1024, G}},
      {"os.mem.bytes_swap_total", {2048.0 * 1024, G}},
      {"os.mem.bytes_swap_free", {1024.0 * 1024, G}},
      {"os.mem.bytes_commited_as", {100.0 * 1024, G}},
      {"os.mem.pages_free", {1024, G}},
      {"os.mem.pages_swapped_in", {12, D}},
      {"os.mem.pages_swapped_out", {7, D}},
      {"os.mem.page_faults", {99, D}},
      {"os.mem.kswapd_steal", {0, D}},
      {"os.mem.bytes_used", {9216.0 * 1024, G}},
      {"os.mem.percent_available", {7168.0 / 16384 * 100, G}},
      {"os.mem.percent_used", {100 - 7168.0 / 16384 * 100, G}},
      {"os.mem.bytes_swap_used", {1024.0 * 1024, G}},
  };
  // Worked numbers: used is 16384 - 4096 - 1024 - 2048 = 9216 kB. Free, buffers and cached make
  // 7168 kB, 43.75% of the total. Swap used is 2048 - 1024 = 1024 kB. Each kB figure is times 1024
  // in bytes.
  EXPECT_EQ(points(s), want);
}

// Outcomes that decide whether a tick sends anything, and what.
struct MemCase {
  // Label passed to SCOPED_TRACE, so a failure names its case.
  const char* name;
  // Raw file contents; an empty string stands for an empty file.
  std::string meminfo;
  std::string vmstat;
  std::string error;                 // empty: the parse succeeds
  std::vector<std::string> present;  // metrics that must be there
  std::vector<std::string> absent;   // and must not
};

TEST(ParseMemStatus, Cases) {
  const std::vector<MemCase> cases{
      {"free, buffers and cached reach the total: no used figures, swap used still there",
       fixture("mem-edge/meminfo-all-free"), "", "", {"os.mem.bytes_swap_used", "os.mem.bytes_total"},
       {"os.mem.bytes_used", "os.mem.percent_available", "os.mem.percent_used"}},
      {"a line cut short at the end of the file is not read", fixture("mem-edge/meminfo-truncated"), "pswpin 1\n", "",
       {"os.mem.bytes_total", "os.mem.bytes_free", "os.mem.pages_swapped_in"}, {}},
      {"a line of one field fails the tick", fixture("mem-edge/meminfo-one-field"), "pswpin 1\n",
       "Unexpected number of elements in line from /proc/meminfo or /proc/vmstat: 1", {}, {}},
      {"a one-field line in vmstat fails it too", "MemTotal: 1 kB\n", "pswpin\n",
       "Unexpected number of elements in line from /proc/meminfo or /proc/vmstat: 1", {}, {}},
      {"nothing known", "Foo: 1 kB\n", "bar 2\n", "No samples to return after parsing /proc/meminfo & /proc/vmstat",
       {}, {}},
      {"empty files", "", "", "No samples to return after parsing /proc/meminfo & /proc/vmstat", {}, {}},
      {"without swap the swap used is 0", "MemTotal: 10 kB\nMemFree: 1 kB\n", "", "", {"os.mem.bytes_swap_used"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [s, err] = parseMem(c.meminfo, c.vmstat);
    // No error compares as "", so a case expecting success fails if any error appears, and vice
    // versa.
    EXPECT_EQ(err ? err.Text() : "", c.error);
    for (const auto& n : c.present) EXPECT_TRUE(s.Has(n)) << n;
    for (const auto& n : c.absent) EXPECT_FALSE(s.Has(n)) << n;
  }
  // Zero swap still yields bytes_swap_used, with value 0 rather than leaving the metric out.
  EXPECT_EQ(parseMem("SwapTotal: 0 kB\nSwapFree: 0 kB\n", "").first.Get("os.mem.bytes_swap_used").Value, 0);
}

}  // namespace
}  // namespace hb::collectors
