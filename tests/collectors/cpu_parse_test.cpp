/*
 * Tests the parsers for /proc/stat, /proc/cpuinfo and /proc/loadavg and the steps that turn their
 * results into samples, using captured fixture files and inline strings. Three helpers chain each
 * parse with its sample builder the way the collectors do. When parsing fails, they return the
 * error with an empty sample, so each test can check the error text and that no metrics leak
 * through. The stat helper also takes previous total and idle counters, which is how utilisation
 * over an interval is tested. Results are compared through points, a map keyed by metric name.
 */
#include "collectors/cpu.hpp"

#include "parse_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace hb::collectors {
namespace {

// A fixed host and timestamp let every test check that both pass into the sample unchanged.
constexpr uint64_t kHost = 42;
const Ts kTs(1700000000);

// Each file's parse and the step that makes its sample, as the collectors
// chain them.
ParseResult parseStat(const std::string& text, double prevTotal = 0, double prevIdle = 0) {
  auto [st, err] = parseProcStat(text);
  // The failure sample keeps host and timestamp but no metrics, which the failure tests check with
  // GetNumMetrics() == 0.
  if (err) return {Sample{kHost, kTs, {}}, err};
  // The previous counters default to zero, so a single call measures utilisation over the counters
  // exactly as read.
  return cpuStatusSample(st, kHost, kTs, prevTotal, prevIdle);
}
ParseResult parseFreq(const std::string& text) {
  auto [info, err] = parseCpuInfo(text);
  if (err) return {Sample{kHost, kTs, {}}, err};
  return {cpuFreqSample(info, kHost, kTs), {}};
}
ParseResult parseLoad(const std::string& text) {
  auto [avg, err] = parseLoadAvg(text);
  if (err) return {Sample{kHost, kTs, {}}, err};
  return {loadavgSample(avg, kHost, kTs), {}};
}

TEST(ParseCpuStatus, CapturedFile) {
  const auto [s, err] = parseStat(fixture("x86-4cpu/stat"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(s.Timestamp, kTs);
  // cpu  101934 51 46107 880123 755 0 312 0 0 0, in microseconds.
  const std::map<std::string, std::pair<double, char>> want{
      {"os.cpu.user_us", {101934e4, D}},
      {"os.cpu.nice_us", {51e4, D}},
      {"os.cpu.sys_us", {46107e4, D}},
      {"os.cpu.idle_us", {880123e4, D}},
      {"os.cpu.io_wait_us", {755e4, D}},
      {"os.cpu.irq_us", {0, D}},
      {"os.cpu.softirq_us", {312e4, D}},
      {"os.cpu.steal_us", {0, D}},
      {"os.cpu.guest_us", {0, D}},
      {"os.cpu.guest_nice_us", {0, D}},
      {"os.cpu.intr", {1497180, D}},
      {"os.cpu.ctxt", {9212238, D}},
      {"os.cpu.processes", {17887, D}},
      {"os.cpu.procs_running", {3, G}},
      {"os.cpu.procs_blocked", {1, G}},
      {"os.cpu.total_us", {149159e4, D}},  // all but idle
      {"os.cpu.util_pml", {144, G}},       // 1000 * 149159 / 1029282, rounded down
      {"os.cpu.cores.count", {4, G}},
  };
  // Each tick value is scaled by 1e4. Total is user+nice+sys+io_wait+softirq =
  // 101934+51+46107+755+312 = 149159, and the util denominator adds idle: 149159+880123 = 1029282.
  EXPECT_EQ(points(s), want);
}

TEST(ParseCpuStatus, FourValuesGiveUserToIdleOnly) {
  // With only four values, busy is 100+20+30 = 150 and the interval is 150+400 = 550. There are no
  // per-cpu lines, so the core count is 0.
  const auto [s, err] = parseStat("cpu  100 20 30 400\n");
  ASSERT_FALSE(err);
  const std::map<std::string, std::pair<double, char>> want{
      {"os.cpu.user_us", {100e4, D}},  {"os.cpu.nice_us", {20e4, D}},
      {"os.cpu.sys_us", {30e4, D}},    {"os.cpu.idle_us", {400e4, D}},
      {"os.cpu.total_us", {150e4, D}}, {"os.cpu.util_pml", {272, G}},  // 1000 * 150 / 550
      {"os.cpu.cores.count", {0, G}},
  };
  EXPECT_EQ(points(s), want);
}

TEST(ParseCpuStatus, ValuesPastTheTenthAreIgnored) {
  const auto [s, err] = parseStat("cpu  1 1 1 1 1 1 1 1 1 1 7777 8888\n");
  ASSERT_FALSE(err);
  // The 13 metrics are ten counters plus total, util and the core count. Total 9e4 is the nine
  // ones other than idle.
  EXPECT_EQ(s.GetNumMetrics(), 13u);
  EXPECT_EQ(s.Get("os.cpu.guest_nice_us").Value, 1e4);
  EXPECT_EQ(s.Get("os.cpu.total_us").Value, 9e4);
}

TEST(ParseCpuStatus, UtilisationOverTheIntervalSinceThePreviousSample) {
  // Previous: busy 200, idle 800 (in ticks); now busy 300, idle 900.
  const auto [s, err] = parseStat("cpu  150 0 150 900\n", 200e4, 800e4);
  ASSERT_FALSE(err);
  EXPECT_EQ(s.Get("os.cpu.util_pml").Value, 500);
  // Rounded down: busy +1 of an interval of 3 is 333.33... per mille.
  const auto [s2, err2] = parseStat("cpu  101 0 100 802\n", 200e4, 800e4);
  ASSERT_FALSE(err2);
  EXPECT_EQ(s2.Get("os.cpu.util_pml").Value, 333);
}

TEST(ParseCpuStatus, IdenticalCountersGiveZeroUtilisationNotNaN) {
  const std::string text = fixture("x86-4cpu/stat");
  const auto [first, err] = parseStat(text);
  ASSERT_FALSE(err);
  // Feeding the first sample's counters back gives zero deltas, which must not reach a division.
  const auto [second, err2] =
      parseStat(text, first.Get("os.cpu.total_us").Value, first.Get("os.cpu.idle_us").Value);
  ASSERT_FALSE(err2);
  EXPECT_EQ(second.Get("os.cpu.util_pml").Value, 0);
  // Counters that went backwards do not give a quotient either.
  const auto [third, err3] = parseStat("cpu  1 0 0 1\n", 200e4, 800e4);
  ASSERT_FALSE(err3);
  EXPECT_EQ(third.Get("os.cpu.util_pml").Value, 0);
}

TEST(ParseCpuStatus, PerCpuLinesAreCounted) {
  std::string text = "cpu  8 0 8 80\n";
  // Only "cpu" followed by digits alone counts as a core, so cpux, cpu7a and cpufreq leave the
  // count at 8.
  for (int i = 0; i < 8; ++i) text += "cpu" + std::to_string(i) + " 1 0 1 10\n";
  text += "cpux 1 2 3\ncpu7a 1 2\ncpufreq 1\n";
  const auto [s, err] = parseStat(text);
  ASSERT_FALSE(err);
  EXPECT_EQ(s.Get("os.cpu.cores.count").Value, 8);
}

TEST(ParseCpuStatus, OneWordLineFailsTheWholeParse) {
  for (const char* name : {"cpu-edge/stat-one-field"}) {
    const auto [s, err] = parseStat(fixture(name));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Unexpected number of elements in line from /proc/stat: 1");
    EXPECT_EQ(s.GetNumMetrics(), 0u);  // the good lines before it are discarded
  }
  // A bare "cpu" line is also one element and fails the same way.
  const auto [s, err] = parseStat("cpu\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Unexpected number of elements in line from /proc/stat: 1");
}

TEST(ParseCpuStatus, TruncatedFileUsesOnlyCompleteLines) {
  // The last line, which has no newline, is dropped, so every metric from it and after it is
  // missing.
  const auto [s, err] = parseStat(fixture("cpu-edge/stat-truncated"));
  ASSERT_FALSE(err);
  EXPECT_TRUE(s.Has("os.cpu.user_us"));
  EXPECT_EQ(s.Get("os.cpu.intr").Value, 1497180);
  EXPECT_FALSE(s.Has("os.cpu.ctxt"));  // "ctxt 92" without "\n"
  EXPECT_FALSE(s.Has("os.cpu.processes"));
  EXPECT_EQ(s.Get("os.cpu.cores.count").Value, 4);
}

TEST(ParseCpuStatus, ValuesThatAreNotNumbersCountAsZero) {
  // A field that does not parse as a whole becomes 0 but keeps its metric. "2x" gives 0, not 2, so
  // no numeric prefix is taken.
  const auto [s, err] = parseStat(fixture("cpu-edge/stat-non-numeric"));
  ASSERT_FALSE(err);
  // cpu  1000 abc 300 4000 - 0 0 0 0 0
  EXPECT_EQ(s.Get("os.cpu.user_us").Value, 1000e4);
  EXPECT_EQ(s.Get("os.cpu.nice_us").Value, 0);
  EXPECT_TRUE(s.Has("os.cpu.nice_us"));
  EXPECT_EQ(s.Get("os.cpu.io_wait_us").Value, 0);
  EXPECT_EQ(s.Get("os.cpu.total_us").Value, 1300e4);
  EXPECT_TRUE(s.Has("os.cpu.ctxt"));
  EXPECT_EQ(s.Get("os.cpu.ctxt").Value, 0);  // "many"
  EXPECT_EQ(s.Get("os.cpu.processes").Value, 12);
  EXPECT_EQ(s.Get("os.cpu.procs_running").Value, 0);  // "2x"
  EXPECT_EQ(s.Get("os.cpu.cores.count").Value, 1);     // cpu0, not cpux
}

TEST(ParseCpuStatus, NothingKnownMeansNoSample) {
  // None of these inputs has a cpu summary line or any complete known line: per-cpu lines, unknown
  // keys and "ctxt 12" without a newline all yield nothing.
  for (const char* text : {"", "\n\n", "btime 1797339729\nsoftirq 1 2 3\n", "cpu0 1 2 3 4\n", "ctxt 12"}) {
    const auto [s, err] = parseStat(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), "No samples to return after parsing /proc/stat");
    EXPECT_EQ(s.GetNumMetrics(), 0u);
  }
}

TEST(ParseCpuStatus, BlankLinesAreSkipped) {
  // Whitespace-only lines are skipped, unlike one-word lines, which fail the whole parse.
  const auto [s, err] = parseStat("\n   \nctxt 5\n\t\nprocesses 6\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(s.Get("os.cpu.ctxt").Value, 5);
  EXPECT_EQ(s.Get("os.cpu.processes").Value, 6);
}

TEST(ParseCpuFreq, SumsTheCpuMHzLines) {
  const auto [s, err] = parseFreq(fixture("x86-4cpu/cpuinfo"));
  ASSERT_FALSE(err);
  EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(s.Timestamp, kTs);
  // The cpu MHz values of all processors are summed, not averaged.
  EXPECT_EQ(points(s), (std::map<std::string, std::pair<double, char>>{{"os.cpu.freq_mhz", {9300.5, G}}}));
}

TEST(ParseCpuFreq, NoCpuMHzLinesGiveZero) {
  // A file without cpu MHz lines, or an empty one, still gives a sample with 0 and no error.
  for (const std::string& text : {fixture("cpu-edge/cpuinfo-arm"), std::string()}) {
    const auto [s, err] = parseFreq(text);
    ASSERT_FALSE(err);
    EXPECT_EQ(points(s), (std::map<std::string, std::pair<double, char>>{{"os.cpu.freq_mhz", {0, G}}}));
  }
}

TEST(ParseCpuFreq, LinesWithoutExactlyOneColonAreSkipped) {
  // 100 and 50 count. "cpu MHz" has no colon and "1:2" has two, so both are skipped, and the
  // unterminated "7" is dropped, giving 150.
  const auto [s, err] = parseFreq("cpu MHz\t\t: 100\ncpu MHz\ncpu MHz : 1:2\ncpu MHz : 50\ncpu MHz : 7");
  ASSERT_FALSE(err);
  EXPECT_EQ(s.Get("os.cpu.freq_mhz").Value, 150);  // the last has no "\n"
}

TEST(ParseCpuFreq, ABadValueFailsTheParse) {
  const auto [s, err] = parseFreq(fixture("cpu-edge/cpuinfo-bad-mhz"));
  ASSERT_TRUE(err);
  // One unparseable value discards the whole sample.
  EXPECT_EQ(err.Text(), R"(Error parsing /proc/cpuinfo - cpu MHz line: strconv.ParseFloat: parsing "fast": invalid syntax)");
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  // An empty value after the colon is an error, not a skipped line.
  const auto [s2, err2] = parseFreq("cpu MHz : \n");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Text(), R"(Error parsing /proc/cpuinfo - cpu MHz line: strconv.ParseFloat: parsing "": invalid syntax)");
}

TEST(ParseLoadavg, TheFirstValueIsTheLoad) {
  struct Case {
    std::string text;
    double want;
  };
  // Only the first field of the first line is read. Leading spaces are trimmed, and an
  // unterminated line is still used, unlike in the stat and cpuinfo parsers.
  const Case cases[] = {
      {fixture("x86-4cpu/loadavg"), 0.5},
      {"1.25 0.10 0.05 1/99 123", 1.25},  // no "\n": still used
      {"  3\n", 3},
      {"0.00 0.00 0.00 1/1 1\nsecond line 9\n", 0},
  };
  for (const auto& c : cases) {
    const auto [s, err] = parseLoad(c.text);
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(s.Host, kHost);
    EXPECT_EQ(s.Timestamp, kTs);
    EXPECT_EQ(points(s), (std::map<std::string, std::pair<double, char>>{{"os.cpu.loadavg", {c.want, G}}}))
        << c.text;
  }
}

TEST(ParseLoadavg, Failures) {
  struct Case {
    std::string text;
    std::string err;
  };
  // A blank first line gives zero elements and the parser does not move on to the next line. 1e999
  // overflows a double and is reported as out of range.
  const Case cases[] = {
      {"", "unusable number of elements in line from /proc/loadavg: 0"},
      {" \t\n0.5 1 1\n", "unusable number of elements in line from /proc/loadavg: 0"},
      {"abc 1 2\n", R"(could not parse first element of /proc/loadavg: strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"1e999 1 2\n", R"(could not parse first element of /proc/loadavg: strconv.ParseFloat: parsing "1e999": value out of range)"},
  };
  for (const auto& c : cases) {
    const auto [s, err] = parseLoad(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(s.GetNumMetrics(), 0u);
  }
}

}  // namespace
}  // namespace hb::collectors
