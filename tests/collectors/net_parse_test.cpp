/*
 * Tests the parsers for /proc/net/dev and for the header-and-values line pairs of /proc/net/snmp
 * and /proc/net/netstat. The helpers interfaces and counters turn parsed structures into maps
 * keyed by name, so whole results compare at once whatever their order. The cases cover which
 * interfaces and columns are kept, the per-column totals, and where reading stops on cut-short,
 * mismatched, overflowing or empty input.
 */
#include "collectors/net.hpp"

#include "parse_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace hb::collectors {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Interface name -> its values, for whole comparisons.
std::map<std::string, std::vector<double>> interfaces(const NetDev& dev) {
  // Only the first count entries of each interface's values are copied. The name is turned into a
  // std::string because it views the parsed text.
  std::map<std::string, std::vector<double>> m;
  for (const auto& i : dev.interfaces) m[std::string(i.name)] = {i.values.begin(), i.values.begin() + i.count};
  return m;
}

TEST(ParseProcNetDev, VethIsLeftOutAndExtraColumnsAreIgnored) {
  const std::string text = fixture("net-edge/dev");
  const auto [dev, err] = parseProcNetDev(text);
  ASSERT_FALSE(err) << err.Text();
  // Sixteen columns per interface in the file's order: receive fields at 0 to 7, transmit at 8 to
  // 15.
  const std::vector<double> zeros(16, 0);
  std::vector<double> lo = zeros;
  lo[0] = lo[8] = 100;
  lo[1] = lo[9] = 1;
  std::vector<double> br = zeros;
  br[0] = 7;
  br[1] = br[9] = 1;
  br[8] = 9;
  const std::map<std::string, std::vector<double>> want{
      {"lo", lo},
      {"eth0", {1000, 10, 1, 2, 3, 4, 5, 6, 2000, 20, 7, 8, 9, 10, 11, 12}},
      {"br-4f2a", br},  // its 17th and 18th values are not kept
  };
  EXPECT_EQ(interfaces(dev), want);
  // Worked totals: column 0 is 100 + 1000 + 7 = 1107, column 8 is 100 + 2000 + 9 = 2109, and
  // column 15 has only eth0's 12.
  EXPECT_EQ(dev.totals[0], 1107);  // lo + eth0 + br-4f2a, not veth1a2b
  EXPECT_EQ(dev.totals[8], 2109);
  EXPECT_EQ(dev.totals[15], 12);
}

TEST(ParseProcNetDev, Failures) {
  // Each case pairs a fixture path with the exact error text expected.
  const struct {
    const char* file;
    std::string error;
  } cases[] = {
      {"net-edge/dev-headers-only", "No samples to return after parsing /proc/net/dev"},
      {"net-edge/dev-no-colon", "Unexpected number of elements in line from /proc/net/dev: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto [dev, err] = parseProcNetDev(fixture(c.file));
    EXPECT_EQ(err.Text(), c.error);
  }
  // A file cut short in a line: the line is not read. (The names view the
  // text, which must outlive them.)
  const std::string truncated = fixture("net-edge/dev-truncated");
  const auto [dev, err] = parseProcNetDev(truncated);
  EXPECT_FALSE(err);
  // eth0's line is the unfinished one, so no entry for it is produced, yet the parse reports no
  // error.
  EXPECT_EQ(interfaces(dev).count("eth0"), 0u);
}

std::map<std::string, double> counters(const std::vector<NetCounter>& cs) {
  std::map<std::string, double> m;
  // The counter's name is dereferenced to get the metric name; a repeated name keeps the last
  // value.
  for (const auto& c : cs) m[*c.name] = c.value;
  return m;
}

TEST(ParseProcNetCounters, WantedColumnsOnly) {
  const auto [snmp, err] = parseProcNetCounters(fixture("net-edge/snmp"), snmpKeys());
  ASSERT_FALSE(err) << err.Text();
  const auto got = counters(snmp);
  EXPECT_EQ(got.size(), 17u + 11u + 6u);  // Icmp and the columns not wanted are left out
  EXPECT_EQ(got.at("os.netstat.ip.inreceives"), 20187);
  EXPECT_EQ(got.at("os.netstat.tcp.currestab"), 3);
  EXPECT_EQ(got.at("os.netstat.tcp.activeopens"), 795);
  EXPECT_EQ(got.at("os.netstat.udp.outdatagrams"), 11);
  EXPECT_EQ(got.count("os.netstat.tcp.maxconn"), 0u);

  const auto [netstat, err2] = parseProcNetCounters(fixture("net-edge/netstat"), netstatKeys());
  ASSERT_FALSE(err2) << err2.Text();
  // Counters whose value is 0, such as the two ipext ones, are still returned, not dropped.
  const std::map<std::string, double> want{
      {"os.netstat.tcpext.syncookiessent", 1}, {"os.netstat.tcpext.syncookiesrecv", 2},
      {"os.netstat.tcpext.syncookiesfailed", 3}, {"os.netstat.tcpext.tw", 4},
      {"os.netstat.tcpext.tcpsynretrans", 5},  {"os.netstat.ipext.innoroutes", 0},
      {"os.netstat.ipext.intruncatedpkts", 0},
  };
  EXPECT_EQ(counters(netstat), want);
}

TEST(ParseProcNetCounters, WhereReadingStops) {
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: success
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"a wanted value past 64 bits fails the file", fixture("net-edge/snmp-tcp-overflow"), "EOF", {}, {}},
      {"a missing values line ends reading there", fixture("net-edge/snmp-tcp-values-missing"), "",
       {"os.netstat.ip.inreceives"}, {"os.netstat.tcp.activeopens", "os.netstat.udp.indatagrams"}},
      {"fewer values than names ends reading there", fixture("net-edge/snmp-udp-short"), "",
       {"os.netstat.tcp.activeopens"}, {"os.netstat.udp.indatagrams"}},
      {"nothing wanted", "Icmp: InMsgs\nIcmp: 5\n", "EOF", {}, {}},
      {"empty", "", "EOF", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [cs, err] = parseProcNetCounters(c.text, snmpKeys());
    // Empty text, text with no wanted columns and an overflowing wanted value all end with "EOF"
    // as the error. A missing or short values line instead stops reading with no error and keeps
    // the counters read before it.
    EXPECT_EQ(err ? err.Text() : "", c.error);
    const auto got = counters(cs);
    for (const auto& n : c.present) EXPECT_EQ(got.count(n), 1u) << n;
    for (const auto& n : c.absent) EXPECT_EQ(got.count(n), 0u) << n;
  }
}

}  // namespace
}  // namespace hb::collectors
