// The agent's start-up against the API stand-in: configuration fetched and
// reported, dry-run, failures with their exit statuses, TLS and proxies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <pwd.h>
#include <unistd.h>

#include "collectors/table.hpp"
#include "net/test_certs.hpp"
#include "net/test_proxies.hpp"
#include "support/child_process.hpp"
#include "telemetry/scrub.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hb::testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "tok-e2e-5b1c9a";

class ApiAgent : public ::testing::Test {
 protected:
  // Starts the stand-in and returns its base URL.
  std::string StartStandIn(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    standIn = std::make_unique<ChildProcess>(HB_API_STANDIN_BINARY, args, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(standIn->WaitForStdout("\n")) << standIn->Stderr();
    const std::string& out = standIn->Stdout();
    const size_t at = out.find("listening ");
    EXPECT_NE(at, std::string::npos) << out;
    return out.substr(at + 10, out.find('\n', at) - at - 10);
  }

  // The requests the stand-in printed so far.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(standIn->Stdout());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("{")) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  std::vector<std::string> Args(const std::string& apiUri, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {std::string("-api-token=") + kToken, "-host-id=12345", "-log-type=stderr",
                                     "-lock-dir=" + (dir / "lock").string(), "-run-dir=" + (dir / "run").string(),
                                     "-config-file=" + WriteFile("empty.conf", "{}"), "-api-uri=" + apiUri,
                                     // Tests that write OOM-killer records to the kernel log may run
                                     // beside these, which count the events posted.
                                     "-enable-oom-events=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    auto path = dir / name;
    std::ofstream(path) << content;
    return path.string();
  }

  // Runs the agent until it has started (or ended) and stops it; returns its
  // exit status. `until` is a text of the stand-in's output to wait for.
  int RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string& stderrText,
               const std::string& until = "") {
    ChildProcess agent(HB_AGENT_BINARY, args, env);
    if (agent.WaitForStderr("OS: linux")) {
      if (!until.empty()) {
        EXPECT_TRUE(standIn->WaitForStdout(until)) << standIn->Stdout();
      }
      agent.Signal(SIGTERM);
    }
    const int status = agent.Wait();
    stderrText = agent.Stderr();
    return status;
  }

  hb::testing::TempDir tmp{"hb-api-e2e"};
  const fs::path dir = tmp.path();
  std::unique_ptr<ChildProcess> standIn;
};

TEST_F(ApiAgent, FetchesConfigurationAndReportsWhatItEndedUpWith) {
  const std::string cfg = WriteFile("api.json", R"({"log-level":"6","log-max-backups":"9","no-such-option":"1",
                                                   "max-processes":"not a number"})");
  const std::string url = StartStandIn({"--token", kToken, "--config", cfg});
  std::string err;
  // The base URI has a path of its own, as the service's does.
  ASSERT_EQ(RunAgent(Args(url + "/api", {"-log-max-backups=3"}), Env(), err, "config/current"), 0) << err;

  const auto requests = Requests();
  ASSERT_GE(requests.size(), 2u) << standIn->Stdout();
  const auto& get = requests[0];
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["path"], "/api/v2/hosts/12345/agents/hb-os-metrics/config");
  EXPECT_EQ(get["query"], "");
  EXPECT_EQ(get["auth_ok"], true);
  EXPECT_EQ(get["headers"]["Content-Encoding"], "gzip");
  EXPECT_EQ(get["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(get["body"], nlohmann::json::object());

  const auto& put = requests[1];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["path"], "/api/v2/hosts/12345/agents/hb-os-metrics/config/current");
  EXPECT_EQ(put["query"], "version=1");
  EXPECT_EQ(put["auth_ok"], true);
  const auto& elems = put["body"]["Elems"];
  EXPECT_EQ(elems["log-level"]["value"], "6");
  EXPECT_EQ(elems["log-level"]["source"], "api");
  EXPECT_EQ(elems["log-max-backups"]["value"], "3");
  EXPECT_EQ(elems["log-max-backups"]["source"], "cmdline");
  EXPECT_FALSE(elems["max-processes"].contains("source"));
  EXPECT_FALSE(elems.contains("no-such-option"));
  EXPECT_EQ(elems["api-token"]["sensitive"], true);
  EXPECT_EQ(elems["api-token"]["value"], "secret");
  EXPECT_EQ(elems["help-secret"]["value"], "false");  // hidden options are reported too

  // The API's log level (debug) took effect, and the token shows up nowhere.
  EXPECT_THAT(err, HasSubstr("[DEBUG]"));
  EXPECT_THAT(err, Not(HasSubstr(kToken)));
  EXPECT_THAT(standIn->Stdout(), Not(HasSubstr(kToken)));
}

TEST_F(ApiAgent, DryRunFetchesButNeverWrites) {
  const std::string url = StartStandIn({"--token", kToken});
  std::string err;
  ASSERT_EQ(RunAgent(Args(url, {"-dry-run"}), Env(), err), 0) << err;
  standIn->Signal(SIGTERM);
  standIn->Wait();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u) << standIn->Stdout();
  EXPECT_EQ(requests[0]["method"], "GET");
}

TEST_F(ApiAgent, ReportFailureIsOnlyAWarning) {
  const std::string url =
      StartStandIn({"--token", kToken, "--status-for", "/v2/hosts/12345/agents/hb-os-metrics/config/current=500"});
  std::string err;
  ChildProcess agent(HB_AGENT_BINARY, Args(url), Env());
  ASSERT_TRUE(agent.WaitForStderr("can't report config to API: HTTP Status Code: 500 Internal Server Error [sending "))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

TEST_F(ApiAgent, StartUpFailuresEndWithTheirStatus) {
  const std::string url = StartStandIn({"--token", "another-token"});
  // A password in a URL shows up nowhere either.
  const std::string password = "pw-e2e-4d1a";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* message;
  } cases[] = {
      {"API unreachable", Args("http://127.0.0.1:1"), {}, 7,
       "failed to get config from the API: Get \"http://127.0.0.1:1/v2/"},
      {"API unreachable, password in its URI", Args("http://user:" + password + "@127.0.0.1:1"), {}, 7,
       "failed to get config from the API: Get \"http://user:xxxxx@127.0.0.1:1/v2/"},
      {"token refused", Args(url), {}, 7, "failed to get config from the API: HTTP Status Code: 401 Unauthorized"},
      {"proxy of unknown scheme", Args(url, {"-proxy-uri=ftp://proxy:21"}), {}, 4, "bad proxy: unknown scheme ftp"},
      {"proxy without scheme", Args(url, {"-proxy-uri=proxy.local:3128"}), {}, 4,
       "bad proxy: unknown scheme proxy.local"},
      {"proxy in the environment that is no URL", Args(url, {"-proxy-uri=auto"}),
       {"HTTPS_PROXY=socks5://user:" + password + "@127.0.0.1:bad port"}, 4,
       "bad proxy: invalid proxy address in HTTPS_PROXY: "},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(RunAgent(c.args, Env(c.env), err), c.status) << c.name << "\n" << err;
    EXPECT_THAT(err, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(err, Not(HasSubstr(kToken))) << c.name;
    EXPECT_THAT(err, Not(HasSubstr(password))) << c.name;
  }
}

TEST_F(ApiAgent, TrustsOnlyWhatItIsToldTo) {
  const auto ca = hb::testing::MakeAuthority("hb private authority");
  const auto leaf = hb::testing::MakeServerCert(ca, "DNS:localhost,IP:127.0.0.1");
  const std::string caFile = WriteFile("ca.pem", ca.certPem);
  const std::string url = StartStandIn({"--token", kToken, "--tls-cert", WriteFile("cert.pem", leaf.certPem),
                                        "--tls-key", WriteFile("key.pem", leaf.keyPem)});
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
  const std::string trustCA = "SSL_CERT_FILE=" + caFile;
  struct Case {
    const char* name;
    std::vector<std::string> extraArgs;
    std::vector<std::string> extraEnv;
    int status;
  } cases[] = {
      {"private authority unknown", {}, {}, 7},
      {"private authority installed", {}, {trustCA}, 0},
      {"skip-certs", {"-skip-certs"}, {}, 0},
      {"embedded roots ignore the host's", {"-override-os-certs"}, {trustCA}, 7},
      {"embedded roots and skip-certs", {"-override-os-certs", "-skip-certs"}, {trustCA}, 0},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(RunAgent(Args(url, c.extraArgs), Env(c.extraEnv), err), c.status) << c.name << "\n" << err;
    if (c.status == 7) {
      EXPECT_THAT(err, HasSubstr("certificate verify failed")) << c.name;
    }
  }
}

TEST_F(ApiAgent, ReachesTheApiThroughProxies) {
  const auto ca = hb::testing::MakeAuthority("hb private authority");
  // The API's name is known only to the SOCKS5 proxy below.
  const std::string apiName = "api.hb-e2e.test";
  const auto leaf = hb::testing::MakeServerCert(ca, "DNS:localhost,IP:127.0.0.1,DNS:" + apiName);
  const std::string trustCA = "SSL_CERT_FILE=" + WriteFile("ca.pem", ca.certPem);
  const std::string url = StartStandIn({"--token", kToken, "--tls-cert", WriteFile("cert.pem", leaf.certPem),
                                        "--tls-key", WriteFile("key.pem", leaf.keyPem)});
  const std::string port = url.substr(url.rfind(':') + 1);
  {
    hb::testing::Socks5Proxy socks;
    std::string err;
    EXPECT_EQ(RunAgent(Args(url, {"-proxy-uri=" + socks.Url()}), Env({trustCA}), err, "config/current"), 0) << err;
    EXPECT_GE(socks.Connections(), 1);
    EXPECT_EQ(socks.LastDestination(), "127.0.0.1:" + port);
  }
  {
    hb::testing::ConnectProxy proxy;
    std::string err;
    EXPECT_EQ(RunAgent(Args(url, {"-proxy-uri=" + proxy.Url()}), Env({trustCA}), err), 0) << err;
    EXPECT_GE(proxy.Connections(), 1);
    EXPECT_EQ(proxy.LastConnectTarget(), "127.0.0.1:" + port);
  }
  {  // "auto" with ALL_PROXY naming a SOCKS5 proxy.
    hb::testing::Socks5Proxy socks;
    std::string err;
    EXPECT_EQ(RunAgent(Args(url, {"-proxy-uri=auto"}), Env({trustCA, "ALL_PROXY=" + socks.Url()}), err), 0) << err;
    EXPECT_GE(socks.Connections(), 1);
  }
  {  // "auto" with HTTPS_PROXY naming a SOCKS5 proxy, which resolves the API's name.
    hb::testing::Socks5Proxy socks;
    socks.AddHost(apiName, "127.0.0.1");
    std::string err;
    EXPECT_EQ(RunAgent(Args("https://" + apiName + ":" + port, {"-proxy-uri=auto"}),
                       Env({trustCA, "HTTPS_PROXY=" + socks.Url()}), err, "config/current"),
              0)
        << err;
    EXPECT_GE(socks.Connections(), 1);
    EXPECT_EQ(socks.LastDestination(), apiName + ":" + port);
  }
}

// The requests of the stand-in's output with this method whose path ends so.
std::vector<nlohmann::json> Matching(const std::vector<nlohmann::json>& requests, const std::string& method,
                                     const std::string& pathEnd) {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests) {
    const std::string path = r["path"];
    if (r["method"] == method && path.ends_with(pathEnd)) out.push_back(r);
  }
  return out;
}

TEST_F(ApiAgent, ChecksInWithEveryTaskAndAnnouncesStartAndStop) {
  const std::string url = StartStandIn({"--token", kToken});
  // Check-ins every 2 seconds instead of every minute.
  ChildProcess agent(HB_AGENT_BINARY, Args(url), Env({"__HB_TEST_CHECKIN_PERIOD=2"}));
  ASSERT_TRUE(agent.WaitForStderr("sent agent startup event to API")) << agent.Stderr();
  // The start-up check-in, the loop's first one at once, then two more.
  for (int seen = 0; seen < 4;) {
    const std::string line = standIn->StdoutLine();
    ASSERT_FALSE(line.empty()) << standIn->Stdout() << agent.Stderr();
    if (line.find("/checkin\"") != std::string::npos) ++seen;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.Stderr(), HasSubstr("hb-os-metrics version 1.8.433 exiting on terminated [event:sent]"));
  standIn->Signal(SIGTERM);
  standIn->Wait();

  const auto requests = Requests();
  for (const auto& r : requests) EXPECT_EQ(r["status"], 200) << r.dump();
  const auto checkins = Matching(requests, "POST", "/v2/hosts/12345/agents/hb-os-metrics/checkin");
  ASSERT_GE(checkins.size(), 4u);
  const auto& first = checkins.front()["body"];
  EXPECT_GT(first["pid"], 0);
  EXPECT_EQ(first["version"], "1.8.433");
  EXPECT_GE(first["ts"], first["started"]);

  // By the last check-in every task of the agent has reported.
  std::map<std::string, std::string> states;
  for (const auto& t : checkins.back()["body"]["tasks"]) states[t["name"]] = t["status"];
  std::vector<std::string> expected = {"aggregator.SendToAggregator", "detectEvents", "SendVarsToAPI",
                                       "faultTracker.Start", "tracker.recordFaults", "tracker.detectFaults"};
  for (const auto& row : hb::collectors::CollectorTable()) expected.push_back(row.CheckinName());
  for (const auto& name : expected) {
    ASSERT_TRUE(states.count(name)) << name << " missing from " << checkins.back().dump();
    // The variables reporter ends once its report is accepted.
    EXPECT_THAT(states[name], ::testing::AnyOf("Started", "OK", "Warn", "Error", "ExitedOK")) << name;
  }

  const auto events = Matching(requests, "POST", "/v2/events");
  ASSERT_EQ(events.size(), 2u) << standIn->Stdout();
  EXPECT_EQ(events[0]["body"]["type"], "Agent Startup");
  EXPECT_EQ(events[0]["body"]["message"], "hb-os-metrics starting version 1.8.433");
  EXPECT_EQ(events[0]["body"]["host"], 12345);
  EXPECT_EQ(events[1]["body"]["type"], "Agent Shutdown");
  EXPECT_EQ(events[1]["body"]["message"], "hb-os-metrics 1.8.433 stopped: signal received (terminated)");
  // The startup event follows the first check-in.
  std::size_t firstCheckin = requests.size(), startup = requests.size();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string path = requests[i]["path"];
    if (firstCheckin == requests.size() && path.ends_with("/checkin")) firstCheckin = i;
    if (startup == requests.size() && path.ends_with("/events")) startup = i;
  }
  EXPECT_LT(firstCheckin, startup);
}

TEST_F(ApiAgent, StopsInTimeWhenTheApiDoesNotAnswer) {
  const std::string url = StartStandIn({"--token", kToken, "--hang"});
  ChildProcess agent(HB_AGENT_BINARY, Args(url, {"-fetch-config=false"}), Env());
  // Start-up waits for its check-in, which never gets an answer.
  ASSERT_TRUE(standIn->WaitForStdout("/checkin\"")) << standIn->Stdout() << agent.Stderr();
  const auto signalled = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_THAT(agent.Stderr(), HasSubstr("exiting on terminated [event:timeout]"));
  EXPECT_THAT(agent.Stderr(), HasSubstr("sending shutdown event"));
  // The exit waits for the event up to its limit of 5.5 seconds, and no
  // longer (the rest is the process starting and ending).
  EXPECT_GE(took, std::chrono::milliseconds(5400));
  EXPECT_LT(took, std::chrono::milliseconds(7500));
}

// The first line of a file, "" when it cannot be read.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST_F(ApiAgent, ReportsHostVariablesUntilTheyAreAccepted) {
  const std::string path = "/v2/hosts/12345/variables";
  const std::string url = StartStandIn({"--token", kToken, "--fail", path + "=1"});
  // The first report one second after start-up, retries every 2 seconds.
  ChildProcess agent(HB_AGENT_BINARY, Args(url, {"-enable-cloudwatch=false"}), Env({"__HB_TEST_VARS_TIMING=1,2,1"}));
  int reports = 0;
  while (reports < 2) {
    const std::string line = standIn->StdoutLine();
    ASSERT_FALSE(line.empty()) << standIn->Stdout() << agent.Stderr();
    if (line.find("\"" + path + "\"") != std::string::npos) ++reports;
  }
  ASSERT_TRUE(agent.WaitForStderr("error sending variables: HTTP Status Code: 503 Service Unavailable"))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  standIn->Signal(SIGTERM);
  standIn->Wait();

  const auto sent = Matching(Requests(), "PUT", path);
  ASSERT_EQ(sent.size(), 2u) << standIn->Stdout();
  EXPECT_EQ(sent[0]["status"], 503);
  EXPECT_EQ(sent[1]["status"], 200);
  EXPECT_EQ(sent[0]["body"], sent[1]["body"]);  // the same inventory, sent again
  const auto& vars = sent[1]["body"];

  // Kernel settings as the test reads them from /proc/sys.
  int compared = 0;
  for (const char* file : {"kernel/hostname", "kernel/osrelease", "kernel/ostype", "kernel/pid_max",
                           "kernel/threads-max", "kernel/random/boot_id", "vm/swappiness", "vm/overcommit_memory",
                           "net/core/somaxconn", "fs/file-max", "fs/nr_open"}) {
    const std::string value = FirstLine(std::string("/proc/sys/") + file);
    if (value.empty()) continue;
    std::string name = file;
    std::replace(name.begin(), name.end(), '/', '.');
    name = hb::ScrubMetricName(name);
    ASSERT_TRUE(vars.contains(name)) << name;
    EXPECT_EQ(vars[name], value) << name;
    ++compared;
  }
  EXPECT_GE(compared, 5);
  for (const auto& [name, value] : vars.items()) {
    EXPECT_EQ(name.find("secret"), std::string::npos) << name;
    EXPECT_LE(name.size(), 64u) << name;
  }

  // Swap, addresses and the user the agent runs as.
  std::ifstream swaps("/proc/swaps");
  const auto lines = std::count(std::istreambuf_iterator<char>(swaps), std::istreambuf_iterator<char>(), '\n');
  EXPECT_EQ(vars["swap.enabled"], lines >= 2 ? "true" : "false");
  EXPECT_EQ(vars["net.dev.lo.addr_0.address"], "127.0.0.1");
  if (const passwd* pw = ::getpwuid(::geteuid())) {
    EXPECT_EQ(vars["osUsername"], pw->pw_name);
  }
}

TEST_F(ApiAgent, DryRunOnlyReadsWhileReportingVariables) {
  const std::string url = StartStandIn({"--token", kToken});
  ChildProcess agent(HB_AGENT_BINARY, Args(url, {"-dry-run", "-enable-cloudwatch=false"}),
                     Env({"__HB_TEST_VARS_TIMING=1,2,1", "__HB_TEST_CHECKIN_PERIOD=1"}));
  ASSERT_TRUE(agent.WaitForStderr(" variables to API")) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("checkin OK")) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.Stderr(), HasSubstr("[event:sent]"));
  standIn->Signal(SIGTERM);
  standIn->Wait();
  for (const auto& r : Requests()) EXPECT_EQ(r["method"], "GET") << r.dump();
}

TEST_F(ApiAgent, UploadsItsOwnProfilesWhenAsked) {
  const std::string url = StartStandIn({"--token", kToken});
#ifndef HB_HAVE_CPU_PROFILER
  {  // Sanitizer builds leave the CPU profiler out.
    ChildProcess agent(HB_AGENT_BINARY, Args(url, {"-profiling=cpu/1s"}), Env());
    ASSERT_TRUE(agent.WaitForStderr("prof: error starting CPU profile: this build has no CPU profiler"))
        << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
#else
  {
    ChildProcess agent(HB_AGENT_BINARY, Args(url, {"-profiling=cpu/1s"}), Env());
    ASSERT_TRUE(agent.WaitForStderr("will send cpu profile every 1s")) << agent.Stderr();
    ASSERT_TRUE(agent.WaitForStderr("sent cpu profile")) << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
  // Everything the stand-in printed, whole lines only.
  standIn->Signal(SIGTERM);
  standIn->Wait();
  const auto uploads = Matching(Requests(), "POST", "/v2/hosts/12345/agents/hb-os-metrics/profiles/cpu");
  ASSERT_GE(uploads.size(), 1u) << standIn->Stdout();
  EXPECT_EQ(uploads[0]["status"], 200);
  ASSERT_TRUE(uploads[0]["body"].is_string());  // the profile's bytes in base64
  EXPECT_FALSE(uploads[0]["body"].get<std::string>().empty());
#endif

  // A type the agent cannot make is reported and the agent goes on.
  const std::string url2 = StartStandIn({"--token", kToken});
  ChildProcess agent(HB_AGENT_BINARY, Args(url2, {"-profiling=heap/1m"}), Env());
  ASSERT_TRUE(agent.WaitForStderr("prof: heap profiles need tcmalloc: run the agent with LD_PRELOAD=libtcmalloc.so.4"))
      << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("sent agent startup event to API")) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
