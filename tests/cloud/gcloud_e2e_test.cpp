// The real agent copying the metrics of a Google Cloud instance played by
// the loopback stand-in, read through hb-sink; and the agent off Google Cloud.
#include "agent/agent_command.hpp"
#include "gcloud_standin.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace hb::gcloud {
namespace {

namespace fs = std::filesystem;
using hb::testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The agent's stderr lines at WARN or ERROR that contain `what`.
std::vector<std::string> LoudLines(const std::string& log, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool loud = line.find("[WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos;
    if (loud && line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

class GcloudAgent : public ::testing::Test {
 protected:
  GcloudAgent() {
    fs::create_directories(dir() / "run" / "hb-aggregator");
    std::ofstream(dir() / "empty.conf") << "{}";
  }
  const fs::path& dir() const { return tmp_.path(); }

  hb::testing::TempDir tmp_{"hb-gcloud-e2e"};
};

TEST_F(GcloudAgent, InstanceMetricsArriveOneSamplePerSecond) {
  testing::GcloudStandin standin;
  standin.Update([](testing::GcloudStandin::Settings& s) { s.followNow = true; });
  // The recorded minute is released within the minute after it: start far
  // enough from the minute's end that polling and release share a minute.
  while (UnixNow() % 60 > 40) std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ChildProcess sink(HB_SINK_BINARY, {"--unix", agent::AggregatorSocket(dir()), "--match", "^gcp\\."});
  ASSERT_TRUE(sink.WaitForStderr("listening on unix")) << sink.Stderr();
  ChildProcess agent(HB_AGENT_BINARY, agent::OfflineAgentArgs(dir(), {}),
                     {"PATH=/usr/bin:/bin", "HOME=" + dir().string(), "GCE_METADATA_HOST=" + standin.HostPort(),
                      "__HB_TEST_GCLOUD_API=" + standin.Base(), "__HB_TEST_GCLOUD_TIMING=1,1,60"});

  const std::map<std::string, double> want = {
      {"gcp.apis.compute.instance.cpu.utilization.percent", 42},
      {"gcp.apis.compute.instance.cpu.usage_time.time_us", 750000},
      {"gcp.apis.compute.instance.network.received_bytes_count", 100},
      {"gcp.apis.compute.instance.disk.read_ops_count", 2},
      {"gcp.apis.monitoring.uptime_check.check_passed", 1},
      {"gcp.apis.monitoring.uptime_check.request_latency.time_us", 21500},
  };
  std::map<uint32_t, std::map<std::string, double>> samples;
  size_t lines = 0;
  while (lines < 60 * want.size()) {
    const std::string line = sink.StdoutLine(std::chrono::seconds(40));
    if (line.empty()) break;
    ++lines;
    std::istringstream f(line);
    uint32_t ts;
    uint64_t host;
    std::string name, type;
    double value;
    ASSERT_TRUE(f >> ts >> host >> name >> value >> type) << line;
    EXPECT_EQ(host, 4242u);
    EXPECT_EQ(type, "g") << name;
    samples[ts][name] = value;
  }
  const int64_t released = UnixNow() / 60 * 60;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  sink.Signal(SIGTERM);
  sink.Wait();
  const std::string log = agent.Stderr();

  // Sixty samples stamped with the seconds of the minute the sender
  // released the recorded minute in, each with every converted metric.
  ASSERT_EQ(samples.size(), 60u) << log;
  const uint32_t first = samples.begin()->first;
  EXPECT_EQ(first % 60, 0u);
  EXPECT_NEAR(static_cast<double>(first), static_cast<double>(released), 60);
  for (const auto& [ts, metrics] : samples) {
    EXPECT_EQ(metrics, want) << "at " << ts - first;
  }
  EXPECT_EQ(samples.rbegin()->first, first + 59);

  EXPECT_THAT(log, HasSubstr("StackDriver ProjectID defaults to \"hb-demo-project\""));
  EXPECT_THAT(log, HasSubstr("StackDriver ResourceID defaults to \"db-host-1\""));
  EXPECT_THAT(log, HasSubstr("StackDriver: found 13 metrics; monitoring 10 of them"));
  EXPECT_THAT(log, HasSubstr("[WARN] pid[" + std::to_string(agent.Pid()) +
                             "] StackDriver name conversion error for "
                             "\"compute.googleapis.com/instance/network/sent_bytes_rate\"  VALUETYPE:\"DOUBLE\"  "
                             "UNIT:\"By/s\"  KIND:\"GAUGE\""));
  // Distributions and texts are passed over without a word.
  EXPECT_THAT(log, Not(HasSubstr("rtt_latencies")));
  EXPECT_THAT(log, Not(HasSubstr("late_boot_validation_status")));
  // The failing and the misaligned metric end alone; the others went on.
  EXPECT_THAT(log, HasSubstr("[INFO] pid[" + std::to_string(agent.Pid()) +
                             "] StackDriver metric \"compute.googleapis.com/instance/disk/write_ops_count\" "
                             "(\"gcp.apis.compute.instance.disk.write_ops_count\") not found for resource "
                             "\"db-host-1\", removing"));
  EXPECT_THAT(log, HasSubstr("StackDriver metric \"compute.googleapis.com/instance/disk/throttled_read_ops_count\" "
                             "cannot be processed: misaligned"));
  // Each query asks for the instance's series only.
  bool filtered = false;
  for (const auto& r : standin.Requests()) {
    if (r.path.ends_with("/timeSeries") &&
        r.query.at("filter") == "metric.type=\"compute.googleapis.com/instance/cpu/utilization\" AND "
                                "metric.labels.instance_name=\"db-host-1\"") {
      filtered = true;
    }
  }
  EXPECT_TRUE(filtered);
  // On the stop signal the monitor ends with the agent's other tasks.
  EXPECT_THAT(log, HasSubstr("StackDriver metricSender exiting"));
  EXPECT_THAT(log, HasSubstr("StackDriver exited"));
  EXPECT_THAT(log, Not(HasSubstr("SECRET")));
}

// Off Google Cloud the metadata address refuses or never answers: the
// monitor gives up within a second or two, at the informational level.
TEST_F(GcloudAgent, OffGoogleCloudEndsQuietlyAndQuickly) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string closedHost = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  const std::string silentHost = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  for (const std::string& host : {closedHost, silentHost}) {
    ChildProcess agent(HB_AGENT_BINARY, agent::OfflineAgentArgs(dir(), {}),
                       {"PATH=/usr/bin:/bin", "HOME=" + dir().string(), "GCE_METADATA_HOST=" + host});
    ASSERT_TRUE(agent.WaitForStderr("Stackdriver configured to monitor")) << agent.Stderr();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.WaitForStderr("StackDriver failed:", std::chrono::seconds(10))) << agent.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3000)) << host;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
    const std::string log = agent.Stderr();
    EXPECT_THAT(log, HasSubstr("[INFO] pid[" + std::to_string(agent.Pid()) +
                               "] StackDriver failed: google: could not find default credentials"));
    EXPECT_THAT(LoudLines(log, "StackDriver"), ::testing::IsEmpty()) << host;
    EXPECT_THAT(LoudLines(log, "etadata"), ::testing::IsEmpty()) << host;
  }
}

}  // namespace
}  // namespace hb::gcloud
