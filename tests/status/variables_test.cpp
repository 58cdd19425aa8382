/*
 * Tests how host variables are gathered and reported. GetVariablesFromPath walks a directory and
 * turns each one-line file into a dotted, lowercased name with its value. GetSwapVariables,
 * GetHugePageVariables and GetVariables read through collectors::Roots, which Roots::Under places
 * inside a temporary directory. The Reporter fixture runs SendVarsToAPI with a ticker whose
 * one-hour period never fires during a test. It delivers ticks by hand, letting the executor
 * settle after each one, and records which tick numbers led to a request.
 */
#include "status/variables.hpp"

#include "api/fake_service.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"
#include "support/temp_dir.hpp"
#include "ticker/ticker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <filesystem>
#include <fstream>

namespace hb::status {
namespace {

namespace fs = std::filesystem;
using api::testing::Fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Writing in binary keeps the content byte for byte, including a missing or doubled newline.
void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(HostVariables, OnlyOneLineFilesOfSettingsBecomeVariables) {
  hb::testing::TempDir tmp("hb-vars");
  const fs::path root = tmp.path() / "mm";
  Write(root / "transparent_hugepage/enabled", "always [madvise] never\n");
  Write(root / "ksm/run", "0\n");
  // The directory and file names come out lowercased, with '-' and ' ' turned into '_':
  // odd_name.max_pages.
  Write(root / "Odd-Name/Max Pages", "7\n");              // scrubbed
  Write(root / "two_lines", "1\n2\n");                    // more than one line
  Write(root / "no_newline", "1");                        // no final newline
  Write(root / "empty", "");                              // nothing in it
  Write(root / "longest", std::string(200, 'x') + "\n");  // 201 bytes: the most a value file may hold
  Write(root / "too_long", std::string(201, 'x') + "\n");
  Write(root / "secret_key", "k\n");                      // names with "secret" are never read
  Write(root / "secrets/inner", "k\n");
  Write(root / "binfmt_misc/status", "enabled\n");        // a directory on the skip list
  Write(root / "neigh/retrans_time", "100\n");            // a file on the skip list
  // The name alone is 60 characters; with the "sys.kernel.mm." prefix it runs past 64, so the file
  // is left out.
  Write(root / std::string(60, 'n'), "1\n");              // name over 64 characters with the prefix
  // Neither the symlink nor the FIFO appears in the result, and reading must not hang on the FIFO.
  fs::create_symlink(root / "ksm/run", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);  // would block a reader

  // The prefix "sys/kernel/mm/" becomes "sys.kernel.mm." ahead of each relative path, whose
  // slashes also become dots.
  auto [vars, err] = GetVariablesFromPath(root.string(), "sys/kernel/mm/", false);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(vars, UnorderedElementsAre(Pair("sys.kernel.mm.transparent_hugepage.enabled", "always [madvise] never"),
                                         Pair("sys.kernel.mm.ksm.run", "0"),
                                         Pair("sys.kernel.mm.odd_name.max_pages", "7"),
                                         Pair("sys.kernel.mm.longest", std::string(200, 'x'))));

  // With the size check, files that report a size are skipped: the kernel's
  // settings files report none, these do.
  auto [checked, err2] = GetVariablesFromPath(root.string(), "", true);
  EXPECT_FALSE(err2);
  EXPECT_THAT(checked, IsEmpty());
}

// The entry count includes the root directory, so 9998 files make 9999 entries; one more file
// reaches 10000, which fails with "too many files" and returns no variables at all.
TEST(HostVariables, ATreeOfTenThousandEntriesGivesNothing) {
  hb::testing::TempDir tmp("hb-vars");
  const fs::path root = tmp.path() / "sys";
  fs::create_directories(root);
  // The root and 9998 files: 9999 entries, under the limit.
  for (int i = 0; i < 9998; ++i) std::ofstream(root / ("f" + std::to_string(i))) << "1\n";
  auto [vars, err] = GetVariablesFromPath(root.string(), "", false);
  EXPECT_FALSE(err);
  EXPECT_EQ(vars.size(), 9998u);
  std::ofstream(root / "one_more") << "1\n";
  auto [none, tooMany] = GetVariablesFromPath(root.string(), "", false);
  EXPECT_EQ(tooMany.Text(), "too many files");
  EXPECT_THAT(none, IsEmpty());
}

TEST(HostVariables, InventoryPartsReadUnderTheRoots) {
  hb::testing::TempDir tmp("hb-vars");
  const auto roots = collectors::Roots::Under(tmp.path().string());
  const std::string header = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
  struct Case {
    bool present;
    std::string swaps;
    Variables want;
  } cases[] = {
      {false, "", {}},
      {true, "", {{"swap.enabled", "false"}}},
      {true, header, {{"swap.enabled", "false"}}},
      {true, header + "/swapfile  file  1048572  0  -2\n", {{"swap.enabled", "true"}}},
  };
  for (const auto& c : cases) {
    // Removing a file that does not exist is not an error, so the first case can start from a
    // clean state.
    fs::remove(tmp.path() / "proc/swaps");
    if (c.present) Write(tmp.path() / "proc/swaps", c.swaps);
    // An absent /proc/swaps gives no variable. An empty file or one with only the header gives
    // false, and any line after the header gives true.
    EXPECT_EQ(GetSwapVariables(roots), c.want) << c.present << " " << c.swaps;
  }

  Write(tmp.path() / "sys/kernel/mm/transparent_hugepage/defrag", "madvise\n");
  EXPECT_THAT(GetHugePageVariables(roots),
              ElementsAre(Pair("sys.kernel.mm.transparent_hugepage.defrag", "madvise")));
  // Without /proc/mounts the mounts contribute nothing, and the rest stays.
  const Variables all = RunToCompletion(GetVariables(roots));
  EXPECT_EQ(all.at("sys.kernel.mm.transparent_hugepage.defrag"), "madvise");
  EXPECT_EQ(all.at("swap.enabled"), "true");
  // The fake root has no /proc/mounts, so no name may carry the "mount|" prefix.
  for (const auto& [name, value] : all) EXPECT_FALSE(name.starts_with("mount|")) << name;
}

TEST(HostVariables, InterfacesThatAreUpGiveTheirAddresses) {
  // The loopback interface is up on every host that runs these tests.
  const Variables vars = GetNetworkAddrVariables();
  ASSERT_TRUE(vars.count("net.dev.lo.addr_0.address")) << ::testing::PrintToString(vars);
  EXPECT_EQ(vars.at("net.dev.lo.addr_0.address"), "127.0.0.1");
  for (const auto& [name, value] : vars) {
    EXPECT_TRUE(name.starts_with("net.dev.") && name.ends_with(".address")) << name;
    EXPECT_FALSE(value.empty()) << name;
  }
}

// Drives the reporter tick by tick: a ticker that would tick only after an
// hour, and a loop that lets the reporter act on each tick delivered by hand.
// Stopping the ticker ends the ticks.
class Reporter : public ::testing::Test {
 protected:
  // Fifty posts give the other coroutines on this executor the chance to run until they block, so
  // each delivered tick is fully handled before the next.
  static asio::awaitable<void> Settle() {
    for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  // Delivers ticks until n requests were made or `limit` ticks went by;
  // returns the tick number of each request.
  static asio::awaitable<void> Drive(std::shared_ptr<ticker::Ticker> t, api::testing::FakeService* service,
                                     std::size_t n, int limit, std::vector<int>* at) {
    // Settling first lets SendVarsToAPI take its variables and wait for ticks before tick 1
    // arrives.
    co_await Settle();
    for (int tick = 1; tick <= limit && service->requests.size() < n; ++tick) {
      const std::size_t before = service->requests.size();
      t->Deliver(std::chrono::system_clock::now());
      co_await Settle();
      // A tick is recorded only if the request count grew while it was handled.
      if (service->requests.size() > before) at->push_back(tick);
    }
    // Stopping the ticker ends the ticks, which lets SendVarsToAPI return even when nothing was
    // accepted.
    t->Stop();
  }

  static asio::awaitable<void> Run(Queue<Variables> q, std::shared_ptr<api::Client> client,
                                   std::shared_ptr<ticker::Ticker> t, api::testing::FakeService* service,
                                   std::size_t n, int limit, std::vector<int>* at, VarsTiming timing) {
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, Drive(t, service, n, limit, at), "drive");
    // The false argument turns off only-changed mode, so every report carries all variables.
    co_await SendVarsToAPI(q, client, 12345, t, false, timing);
  }

  std::string Status(const std::string& name) {
    for (const auto& t : Tasks())
      if (t.Name == name) return t.Status;
    // "<absent>" means no task by that name is registered.
    return "<absent>";
  }
};

TEST_F(Reporter, RetriesAFailedReportUntilItIsAccepted) {
  Fixture f;
  f.service.Fail("dial tcp 127.0.0.1:443: connection refused");
  // Two failures are queued, a connection error and then a 503; the third request gets the default
  // reply and is accepted.
  f.service.Reply(503, "503 Service Unavailable", "{}");
  asio::io_context io;
  // The one-hour period and negative one-hour offset keep the ticker from firing by itself; every
  // tick comes from Deliver.
  auto t = ticker::New(io.get_executor(), std::chrono::hours(1), std::chrono::hours(-1));
  Queue<Variables> q(10);
  q.TrySend(Variables{{"kernel.hostname", "h1"}, {"swap.enabled", "true"}});
  // The queue holds one set of variables and is then closed, so the reporter has exactly one
  // report to deliver.
  q.Close();
  std::vector<int> at;
  // Retries every 30 ticks here (the agent: 300 to 899 seconds), the first
  // send 5 ticks after the variables came.
  const VarsTiming timing{5, 30, 1};
  auto done = asio::co_spawn(io, Run(q, f.client, t, &f.service, 3, 200, &at, timing), asio::use_future);
  io.run();
  done.get();

  EXPECT_THAT(at, ElementsAre(5, 35, 65));
  ASSERT_EQ(f.service.requests.size(), 3u);
  for (const auto& r : f.service.requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_THAT(r.url, ::testing::EndsWith("/v2/hosts/12345/variables"));
  }
  EXPECT_EQ(nlohmann::json::parse(f.lastBody()),
            nlohmann::json::parse(R"({"kernel.hostname":"h1","swap.enabled":"true"})"));
  // Accepted: the reporter ended and says so.
  EXPECT_EQ(Status("SendVarsToAPI"), "ExitedOK");
  EXPECT_FALSE(t->IsSubscribed("SendVarsToAPI"));
}

TEST_F(Reporter, TheRetryIntervalIsDrawnWithinItsRange) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.service.Reply(500, "500 Internal Server Error", "{}");
  asio::io_context io;
  auto t = ticker::New(io.get_executor(), std::chrono::hours(1), std::chrono::hours(-1));
  Queue<Variables> q(10);
  q.TrySend(Variables{{"a", "1"}});
  q.Close();
  std::vector<int> at;
  // Intervals are drawn from [10, 30), one draw that holds for every retry. Three 500 replies come
  // first, so the fourth request is accepted.
  const VarsTiming timing{3, 10, 20};
  auto done = asio::co_spawn(io, Run(q, f.client, t, &f.service, 4, 400, &at, timing), asio::use_future);
  io.run();
  done.get();
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], 3);
  const int interval = at[1] - at[0];
  EXPECT_GE(interval, 10);
  EXPECT_LT(interval, 30);
  // The same interval each time.
  EXPECT_EQ(at[2] - at[1], interval);
  EXPECT_EQ(at[3] - at[2], interval);
}

TEST_F(Reporter, GivesUpWhenTheTicksEnd) {
  Fixture f;
  // Five failures are queued, but the ticks stop after 12, so only three requests are made.
  for (int i = 0; i < 5; ++i) f.service.Fail("no route to host");
  std::vector<std::string> logged;
  log::UseOutput([&](std::string_view l) { logged.emplace_back(l); });
  asio::io_context io;
  auto t = ticker::New(io.get_executor(), std::chrono::hours(1), std::chrono::hours(-1));
  Queue<Variables> q(10);
  q.TrySend(Variables{{"a", "1"}, {"b", "2"}});
  q.Close();
  std::vector<int> at;
  // With timing {2, 5, 1}, requests fall on ticks 2, 7 and 12; the limit of 12 stops Drive before
  // a fourth.
  auto done = asio::co_spawn(io, Run(q, f.client, t, &f.service, 99, 12, &at, VarsTiming{2, 5, 1}), asio::use_future);
  io.run();
  done.get();
  log::UseStderr();
  EXPECT_THAT(at, ElementsAre(2, 7, 12));
  std::string all;
  for (const auto& l : logged) all += l;
  EXPECT_THAT(all, HasSubstr("error sending variables: no route to host"));
  EXPECT_THAT(all, HasSubstr("exiting SendVarsToAPI with 2 unsent variables"));
  // When the ticks end with the report still unsent, the task ends as "Exited" rather than
  // "ExitedOK".
  EXPECT_EQ(Status("SendVarsToAPI"), "Exited");  // after "Error"
}

asio::awaitable<void> SendTwice(Queue<Variables> first, Queue<Variables> second, std::shared_ptr<api::Client> client,
                                std::shared_ptr<ticker::Ticker> t) {
  auto ex = co_await asio::this_coro::executor;
  Spawn(ex,
        [](std::shared_ptr<ticker::Ticker> t) -> asio::awaitable<void> {
          // This feeds 20 ticks, each after 50 posts, which covers both SendVarsToAPI runs before
          // Stop ends them.
          for (int i = 0; i < 20; ++i) {
            for (int j = 0; j < 50; ++j) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            t->Deliver(std::chrono::system_clock::now());
          }
          t->Stop();
        }(t),
        "ticks");
  // Both runs share one ticker and have only-changed mode on, so the second run is compared
  // against what the first one sent.
  co_await SendVarsToAPI(first, client, 1, t, true, VarsTiming{1, 2, 1});
  co_await SendVarsToAPI(second, client, 1, t, true, VarsTiming{1, 2, 1});
}

TEST_F(Reporter, OnlyChangedSendsWhatDiffersFromTheLastReport) {
  Fixture f;
  asio::io_context io;
  auto t = ticker::New(io.get_executor(), std::chrono::hours(1), std::chrono::hours(-1));
  Queue<Variables> first(10), second(10);
  first.TrySend(Variables{{"only.changed.a", "1"}, {"only.changed.b", "2"}});
  first.Close();
  second.TrySend(Variables{{"only.changed.a", "1"}, {"only.changed.b", "3"}});
  second.Close();
  auto done = asio::co_spawn(io, SendTwice(first, second, f.client, t), asio::use_future);
  io.run();
  done.get();
  ASSERT_EQ(f.service.requests.size(), 2u);
  // The second report drops "only.changed.a", which is unchanged at "1", and carries only the
  // changed b.
  EXPECT_EQ(nlohmann::json::parse(f.lastBody()), nlohmann::json::parse(R"({"only.changed.b":"3"})"));
}

}  // namespace
}  // namespace hb::status
