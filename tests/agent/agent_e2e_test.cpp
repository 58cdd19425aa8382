// The real hb-os-metrics binary, run as a child process.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace hb::agent {
namespace {

namespace fs = std::filesystem;
using hb::testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test owns a fresh temporary directory; dir is declared after tmp because members are
// initialised in declaration order, so tmp exists when its path is read.
class Agent : public ::testing::Test {
 protected:
  // A clean environment: nothing of the developer's HB_ variables leaks in.
  // The service's API is not there: its own tests start a stand-in.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // The child sees only these variables, so every token, host id or option a case relies on
    // comes from its own arguments or extra entries.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC", "HB_FETCH_CONFIG=false"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Options that keep a running agent inside the test directory, without
  // default configuration files.
  std::vector<std::string> RunnableArgs(std::vector<std::string> extra = {}) const {
    // Lock and run directories inside dir make every instance one test starts share one lock;
    // extra goes after the defaults.
    std::vector<std::string> args = {"-api-token=secret-token",      "-host-id=12345",
                                     "-log-type=stderr",             "-lock-dir=" + (dir / "lock").string(),
                                     "-run-dir=" + (dir / "run").string(), "-config-file=" + NoConfig()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string NoConfig() const {
    auto path = dir / "empty.conf";
    // Written once per directory and then reused; pointing the agent at the empty object "{}"
    // keeps it away from its default configuration files.
    if (!fs::exists(path)) std::ofstream(path) << "{}";
    return path.string();
  }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    auto path = dir / name;
    // Any earlier file of that name is overwritten; the temporary stream closes at the end of the
    // statement, so the content is on disk before a child starts.
    std::ofstream(path) << content;
    return path.string();
  }

  hb::testing::TempDir tmp{"hb-agent-e2e"};
  const fs::path dir = tmp.path();
};

TEST_F(Agent, BadStartsEndWithTheRightMessageAndStatus) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string message;
  };
  const std::string cfg = "-config-file=" + NoConfig();
  // The first two cases check one run from both ends: the fatal prefix with its pid, and the exact
  // end of the message. Only a missing token gives status 3; every later failure gives 1.
  const Case cases[] = {
      {{cfg}, {}, 3, "[FATAL] pid["},
      {{cfg}, {}, 3, "] api-token flag required.\n"},
      {{cfg, "-api-token=x"}, {}, 1, "host-id flag required."},
      // The token from the environment passes both checks.
      {{cfg, "-host-id=5", "-log-type=journal"}, {"HB_API_TOKEN=from-env"}, 1,
       "illegal value for --log-type:journal"},
      {{cfg, "-api-token=x", "-host-id=5", "-log-type=journal"}, {}, 1,
       "illegal value for --log-type:journal\n"},
      {{cfg, "-no-such-option"}, {}, 1, "flag provided but not defined: -no-such-option"},
      {{cfg, "-host-id=abc"}, {}, 1, "invalid value \"abc\" for flag -host-id: parse error"},
      {{cfg, "-robust-timeout=5 parsecs"}, {}, 1, "invalid value \"5 parsecs\" for flag -robust-timeout: parse error"},
      {{cfg, "-aggr-uri=,"}, {}, 1, "invalid value \",\" for flag -aggr-uri: empty list"},
      {{cfg, "-count-file-descriptors=maybe"}, {}, 1, "value not allowed"},
      {{"-config-file=" + WriteFile("bad.conf", "[1, 2]")}, {}, 1, "[FATAL]"},
      {{"-config-file=" + WriteFile("trunc.conf", "{\"host-id\": ")}, {}, 1, "[FATAL]"},
      {{"-config-file=" + WriteFile("deep.conf", std::string(100000, '[') + std::string(100000, ']'))}, {}, 1,
       "[FATAL]"},
      {{"-config-file=" + (dir / "missing.conf").string()}, {}, 1, "missing.conf"},
      // A supervisor reads 5 as "already running": a file in the way of the
      // lock directory is a set-up error.
      {{cfg, "-api-token=x", "-host-id=5", "-log-type=stderr", "-lock-dir=" + WriteFile("not-a-dir", "")}, {}, 1,
       "error creating locking directory (" + (dir / "not-a-dir").string() + "): Not a directory"},
      // Megabytes times a million must fit 64 bits.
      {{cfg, "-api-token=x", "-host-id=5", "-log-type=stderr", "-log-max-size=9223372036855"}, {}, 1,
       "illegal value for --log-max-size: 9223372036855 (at most 9223372036854 MB)"},
  };
  // Every case starts its own process. The three bad files (an array, a cut-off object, brackets
  // nested 100000 deep) must each end in a fatal message rather than a crash, and the last check
  // fails when an uncaught exception's terminate message reached stderr.
  for (const auto& c : cases) {
    ChildProcess p(HB_AGENT_BINARY, c.args, Env(c.env));
    EXPECT_EQ(p.Wait(), c.status) << ::testing::PrintToString(c.args) << "\n" << p.Stderr();
    EXPECT_THAT(p.Stderr(), HasSubstr(c.message)) << ::testing::PrintToString(c.args);
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("terminate called"))) << "an exception escaped";
  }
}

TEST_F(Agent, VersionAndHelpOutputs) {
  {
    // No token, host id or configuration file is passed, yet -version must succeed.
    ChildProcess p(HB_AGENT_BINARY, {"-version"}, Env());
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Stdout(), "hb-os-metrics version 1.8.433\n");
  }
  {
    ChildProcess p(HB_AGENT_BINARY, {"-build-version"}, Env());
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_THAT(p.Stdout(), ::testing::StartsWith("built "));
  }
  {
    // No token needed; hidden options listed; secrets masked.
    ChildProcess p(HB_AGENT_BINARY,
                   {"-config-file=" + NoConfig(), "-help-secret", "-api-token=s3cr3t", "-proxy-uri=http://u:p@x"},
                   Env());
    // -help-secret also lists hidden options such as -robust-rate and shows the token and proxy
    // URI only as "<sensitive>"; the checks below make sure the raw values appear nowhere.
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_THAT(p.Stdout(), HasSubstr("hb-os-metrics is Harbinet's operating system monitoring agent."));
    EXPECT_THAT(p.Stdout(), HasSubstr("  -robust-rate="));
    EXPECT_THAT(p.Stdout(), HasSubstr("  -api-token                   \"<sensitive>\""));
    EXPECT_THAT(p.Stdout(), HasSubstr("  -proxy-uri                   \"<sensitive>\""));
    EXPECT_THAT(p.Stdout(), Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(p.Stdout(), Not(HasSubstr("u:p@x")));
  }
  {
    // Plain -help shows the ordinary options but leaves out the hidden -robust-rate.
    ChildProcess p(HB_AGENT_BINARY, {"-config-file=" + NoConfig(), "-help"}, Env());
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_THAT(p.Stdout(), HasSubstr("  -host-id="));
    EXPECT_THAT(p.Stdout(), Not(HasSubstr("-robust-rate")));
  }
  {
    // The license output must carry both the Boost and the Apache notices.
    ChildProcess p(HB_AGENT_BINARY, {"-license"}, Env());
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_THAT(p.Stdout(), HasSubstr("Boost Software License"));
    EXPECT_THAT(p.Stdout(), HasSubstr("Apache License, Version 2.0"));
  }
}

TEST_F(Agent, SourcesRankCommandLineEnvironmentThenFilesInOrder) {
  // Worked precedence: log-max-backups is 8 and 9 in the files, 7 in the environment and 6 on the
  // command line, so 6 wins; max-processes falls to the environment's 200; the remaining two come
  // from the one file that sets each.
  auto first = WriteFile("first.conf", R"({"log-max-backups": 8, "max-processes": 300, "disk-full-threshold-warn": 20})");
  auto second = WriteFile("second.conf", R"({"log-max-backups": 9, "max-processes": 400, "run-dir": "/from/second"})");
  ChildProcess p(HB_AGENT_BINARY, {"-config-file=" + first + "," + second, "-help-secret", "-log-max-backups=6"},
                 Env({"HB_LOG_MAX_BACKUPS=7", "HB_MAX_PROCESSES=200"}));
  EXPECT_EQ(p.Wait(), 0);
  // The padding between option and value is part of the -help-secret format and must match
  // exactly.
  EXPECT_THAT(p.Stdout(), HasSubstr("  -log-max-backups             \"6\""));          // command line
  EXPECT_THAT(p.Stdout(), HasSubstr("  -max-processes               \"200\""));        // environment
  EXPECT_THAT(p.Stdout(), HasSubstr("  -disk-full-threshold-warn    \"20\""));         // first file
  EXPECT_THAT(p.Stdout(), HasSubstr("  -run-dir                     \"/from/second\""));  // later file
}

TEST_F(Agent, StopSignalsEndTheAgentCleanly) {
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGHUP, "hangup"}};
  for (auto [signo, name] : signals) {
    // A fresh process for each signal, signalled only after start-up has logged "OS: linux".
    ChildProcess p(HB_AGENT_BINARY, RunnableArgs(), Env());
    ASSERT_TRUE(p.WaitForStderr("OS: linux")) << p.Stderr();
    p.Signal(signo);
    p.Signal(signo);  // a second signal changes nothing
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    // The exit line names the signal received, and "[extra:clean]" must appear together with
    // status 0.
    EXPECT_THAT(p.Stderr(), HasSubstr(std::string("hb-os-metrics version 1.8.433 exiting on ") + name +
                                      " [event:sent] [extra:clean]\n"));
    // The start-up line lists both destinations, with the socket path shown under the {RUNDIR}
    // placeholder rather than the real run directory.
    EXPECT_THAT(p.Stderr(), HasSubstr("hb-os-metrics version 1.8.433 starting, sending to "
                                      "[{RUNDIR}/hb-aggregator/ipc.gob 127.0.0.1:8034]"));
  }
}

// The log directory is shared with the host's other agents: a fresh fault
// file of another agent is acknowledged and removed, a stale one removed
// unannounced, the agent's own files kept.
TEST_F(Agent, HandlesOtherAgentsFaultFilesInTheLogDirectory) {
  const fs::path faults = dir / "faults";
  fs::create_directory(faults);
  const std::string fault = R"({"start":1700000000,"uuid":"u1","host":7,"type":"Disk Device Stall"})";
  std::ofstream(faults / "hb-sql-fresh.fault") << fault << "\n";
  std::ofstream(faults / "hb-sql-stale.fault") << fault << "\n";
  std::ofstream(faults / "hb-os-metrics-mine.fault") << fault << "\n";
  // Back-dated three minutes so the agent treats it as stale, while the other two stay newly
  // written.
  const auto stale = fs::file_time_type::clock::now() - std::chrono::minutes(3);
  fs::last_write_time(faults / "hb-sql-stale.fault", stale);

  ChildProcess p(HB_AGENT_BINARY, RunnableArgs({"-log-dir=" + faults.string()}), Env());
  ASSERT_TRUE(p.WaitForStderr("acknowledged fault hb-sql-fresh.fault")) << p.Stderr();
  // Removal may lag the log line, so poll up to 200 times 100 ms, 20 s in all, until both foreign
  // files are gone.
  for (int i = 0; i < 200 && (fs::exists(faults / "hb-sql-fresh.fault") || fs::exists(faults / "hb-sql-stale.fault"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(fs::exists(faults / "hb-sql-fresh.fault"));
  EXPECT_FALSE(fs::exists(faults / "hb-sql-stale.fault"));
  // The agent's own file, told apart by its name prefix, is left alone.
  EXPECT_TRUE(fs::exists(faults / "hb-os-metrics-mine.fault"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_THAT(p.Stderr(), HasSubstr("[extra:clean]"));
  // The stale file goes without an acknowledgement.
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("acknowledged fault hb-sql-stale.fault")));
}

TEST_F(Agent, AFailureEscapingStartUpEndsTheProcessAtOnce) {
  // The failure comes after the ticker and the signal handler have started,
  // which keep the event loop busy for ever if nobody acts on it.
  ChildProcess p(HB_AGENT_BINARY, RunnableArgs(), Env({"__HB_TEST_STARTUP_FAILURE=yes"}));
  // Status 125 must come within three seconds, with the fatal line and a panic message naming the
  // requested failure.
  EXPECT_EQ(p.Wait(std::chrono::seconds(3)), 125) << p.Stderr();
  EXPECT_THAT(p.Stderr(), HasSubstr("[FATAL] pid["));
  EXPECT_THAT(p.Stderr(), HasSubstr("PANIC: start-up failure requested by __HB_TEST_STARTUP_FAILURE=yes"));
}

TEST_F(Agent, ASecondInstanceForTheSameHostIsRefusedUnlessSupervised) {
  ChildProcess first(HB_AGENT_BINARY, RunnableArgs(), Env());
  ASSERT_TRUE(first.WaitForStderr("OS: linux")) << first.Stderr();
  {
    ChildProcess second(HB_AGENT_BINARY, RunnableArgs(), Env());
    // Status 5 means another instance for this host holds the lock.
    EXPECT_EQ(second.Wait(), 5);
    // Comparing from "another" to the end checks that nothing is written after the message.
    EXPECT_EQ(second.Stderr().substr(second.Stderr().find("another")), "another instance appears to be running\n");
  }
  {
    // __HB_SUPERVISOR=1 lets an instance run beside the first one.
    ChildProcess supervised(HB_AGENT_BINARY, RunnableArgs(), Env({"__HB_SUPERVISOR=1"}));
    ASSERT_TRUE(supervised.WaitForStderr("OS: linux")) << supervised.Stderr();
    supervised.Signal(SIGTERM);
    EXPECT_EQ(supervised.Wait(), 0);
  }
  {
    // The extra -host-id=999 follows -host-id=12345, so the later flag must win; a different host
    // then starts normally beside the first.
    ChildProcess otherHost(HB_AGENT_BINARY, RunnableArgs({"-host-id=999"}), Env());
    ASSERT_TRUE(otherHost.WaitForStderr("OS: linux")) << otherHost.Stderr();
    otherHost.Signal(SIGTERM);
    EXPECT_EQ(otherHost.Wait(), 0);
  }
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(Agent, LogsToItsFileWithStandardErrorCaptured) {
  auto logDir = dir / "log";
  fs::create_directories(logDir);
  ChildProcess p(HB_AGENT_BINARY, RunnableArgs({"-log-type=file", "-log-dir=" + logDir.string()}), Env());
  auto logFile = logDir / "hb-os-metrics.log";
  // Poll up to 200 times 50 ms, 10 s in all, until the log file exists and is non-empty, then wait
  // 200 ms more before stopping.
  for (int i = 0; i < 200 && !(fs::exists(logFile) && fs::file_size(logFile) > 0); ++i) usleep(50000);
  usleep(200000);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::ifstream in(logFile);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(log, HasSubstr("[INFO] pid["));
  EXPECT_THAT(log, HasSubstr("exiting on terminated [event:sent] [extra:clean]"));
  // Only owner read and write and group read may be set, that is mode 0640.
  EXPECT_EQ(fs::status(logFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace hb::agent
