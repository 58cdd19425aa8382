/*
 * These tests check the agent's self-metrics. ApiTrafficMetrics turns cumulative request and byte
 * counts into per-agent totals plus the growth since the previous sample. MissedTicks sums the
 * ticks lost by the subscribers of watched tickers. GetOsRelease reads a release file, and
 * HasPrivilege decides from an effective user ID and a status text. Whole samples are compared
 * through points() by name, value and a one-character type, where 'c' marks counters beside D and
 * G.
 */
#include "collectors/self.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "parse_support.hpp"
#include "support/temp_dir.hpp"

namespace hb::collectors {
namespace {

using namespace std::chrono_literals;
using Points = std::map<std::string, std::pair<double, char>>;
// Type character expected for the growth points and the dropped-ticks total.
constexpr char C = 'c';

TEST(ApiTraffic, TotalsAlwaysGrowthOnlyWhenThereWasSome) {
  ApiTrafficMetrics m("hb-os-metrics");
  // Three requests and 1200 bytes since start, split by endpoint into 1000 and 200 bytes.
  ApiTraffic t{3, 1200, {{"checkin", 1000}, {"v2/events", 200}}};
  const Sample first = m.Take(t, 9, Ts(100));
  EXPECT_EQ(first.Host, 9u);
  EXPECT_EQ(first.Timestamp, Ts(100));
  // The slash in an endpoint name becomes an underscore, and so do the dashes in the agent name.
  EXPECT_EQ(points(first), (Points{{"agents.hb_os_metrics.api.total.req_count", {3, D}},
                                   {"agents.hb_os_metrics.api.total.bytes_sent", {1200, D}},
                                   {"agents.hb_os_metrics.api.checkin.bytes_sent", {1000, D}},
                                   {"agents.hb_os_metrics.api.v2_events.bytes_sent", {200, D}},
                                   // everything since start, on the first sample
                                   {"agents.all.api.total.req_count", {3, C}},
                                   {"agents.all.api.total.bytes_sent", {1200, C}}}));
  // No traffic since: the totals and keys, no growth.
  const Sample idle = m.Take(t, 9, Ts(101));
  EXPECT_FALSE(idle.Has("agents.all.api.total.req_count"));
  EXPECT_FALSE(idle.Has("agents.all.api.total.bytes_sent"));
  // The four points are the two totals and the two endpoints, without the agents.all growth.
  EXPECT_EQ(idle.GetNumMetrics(), 4u);
  // One more request: its growth only.
  t.requests = 4;
  t.bytes = 1500;
  const Sample more = m.Take(t, 9, Ts(102));
  // Growth since the last sample: 4 - 3 requests and 1500 - 1200 bytes.
  EXPECT_EQ(more.Get("agents.all.api.total.req_count").Value, 1);
  EXPECT_EQ(more.Get("agents.all.api.total.bytes_sent").Value, 300);
}

// A ticker without its timer task: deliveries by hand.
struct HandTicker {
  // The io_context is never run, so nothing ticks unless Deliver is called.
  asio::io_context io;
  std::shared_ptr<ticker::Ticker> t = std::make_shared<ticker::Ticker>(io.get_executor(), 1s, 1s);
  void Deliver(int n) {
    // Tick i carries i seconds.
    for (int i = 0; i < n; ++i) t->Deliver(ticker::Tick(std::chrono::seconds(i)));
  }
};

TEST(MissedTicks, TotalEverySecondAndSubscribersWhenTheTotalChanged) {
  HandTicker h;
  auto slow = h.t->Subscribe("Get.Slow");
  slow->C();
  auto named = h.t->Subscribe("ticker");  // loses ticks, but its name is the total's
  named->C();
  // The total is a counter over all subscribers. A per-subscriber gauge, named after the
  // subscriber, appears only when the total changed, and none appears for the one named ticker.
  MissedTicks missed("hb-os-metrics", {h.t});

  // Before any delivery the total is 0.
  EXPECT_EQ(points(*missed.Check(1, Ts(10))), (Points{{"agents.hb_os_metrics.dropped_ticks", {0, C}}}));
  h.Deliver(3);  // two lost by each subscriber
  EXPECT_EQ(points(*missed.Check(1, Ts(11))), (Points{{"agents.hb_os_metrics.dropped_ticks", {4, C}},
                                                      {"agents.hb_os_metrics.get_slow.dropped_ticks", {2, G}}}));
  // No change: the total alone.
  EXPECT_EQ(points(*missed.Check(1, Ts(12))), (Points{{"agents.hb_os_metrics.dropped_ticks", {4, C}}}));
}

TEST(MissedTicks, EndsWhenTheLastWatchedTickerStops) {
  HandTicker a;
  HandTicker b;
  MissedTicks missed("agent", {a.t, b.t});
  EXPECT_TRUE(missed.Check(1, Ts(1)));
  // With one of two watched tickers stopped, Check keeps producing samples.
  a.t->Stop();
  EXPECT_TRUE(missed.Check(1, Ts(2))) << "one still runs";
  EXPECT_TRUE(missed.Check(1, Ts(3)));
  b.t->Stop();
  EXPECT_FALSE(missed.Check(1, Ts(4))) << "no final sample";
}

TEST(HostFacts, OsReleaseIsTheFirstLine) {
  hb::testing::TempDir dir("hb-release");
  std::ofstream(dir.File("osrelease")) << "5.4.0-42-generic\n";
  // The text comes paired with an error flag, and the trailing newline is dropped.
  auto [release, err] = GetOsRelease(dir.File("osrelease"));
  EXPECT_FALSE(err);
  EXPECT_EQ(release, "5.4.0-42-generic");
  // A missing file gives an error flag and an empty string.
  auto [none, missing] = GetOsRelease(dir.File("absent"));
  EXPECT_TRUE(missing);
  EXPECT_EQ(none, "");
  EXPECT_FALSE(GetOsRelease().first.empty()) << "this kernel's own";
}

TEST(HostFacts, PrivilegesByUserAndEffectiveCapabilities) {
  const std::string raw = "Name:\thb\nCapInh:\t0000000000000000\nCapEff:\t0000000000002000\n";
  const std::string none = "Name:\thb\nCapEff:\t0000000000000000\n";
  // Only the third line has sixteen hex digits.
  const std::string undecodable = "CapEff:\t00000000000020zz\nCapEff:\t000000000002000\nCapEff:\t0000000000002000\n";
  struct Case {
    const char* what;
    uint8_t level;
    uid_t euid;
    std::optional<std::string_view> status;
    bool has;
  };
  // Level 0 needs nothing and level 1 needs root. Level 2 needs root or capability 13 in CapEff,
  // bit 0x2000 of the mask. Other levels need root. Without a status text, a user has no
  // capabilities.
  const std::vector<Case> cases{
      {"no requirement", 0, 1000, std::nullopt, true},
      {"root is admin", 1, 0, std::nullopt, true},
      {"a user is not admin, capabilities or not", 1, 1000, raw, false},
      {"raw network by capability 13", 2, 1000, raw, true},
      {"raw network without it", 2, 1000, none, false},
      {"raw network as root", 2, 0, none, true},
      {"no status file", 2, 1000, std::nullopt, false},
      {"lines that do not decode are passed over", 2, 1000, undecodable, true},
      {"no CapEff line", 2, 1000, std::string_view("Name:\thb\n"), false},
      {"a one-byte mask", 2, 1000, std::string_view("CapEff:\t20\n"), false},
      {"other levels need root", 4, 1000, raw, false},
      {"other levels as root", 4, 0, std::nullopt, true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasPrivilege(c.level, c.euid, c.status), c.has) << c.what;
  // Checked against this process's own effective user ID.
  EXPECT_EQ(CurrentProcessHasPrivileges(1), ::geteuid() == 0);
}

}  // namespace
}  // namespace hb::collectors
