// The agent's options: the variables every option is bound to, and
// configInit, which declares them, reads every source, validates the result
// and sets up logging.
#pragma once

#include "config/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace hb::api {
class Client;
}  // namespace hb::api

namespace hb::agent {

inline constexpr const char* kAgentName = "hb-os-metrics";
inline constexpr const char* kVersion = "1.8.433";
inline constexpr const char* kSynopsis =
    "Harbinet's operating system monitoring agent.\nSee --license for the terms governing your usage of this program.";
inline constexpr const char* kDefaultConfigFiles = "/etc/harbinet/hb-os-metrics.conf,/etc/harbinet/global.conf";
inline constexpr const char* kDefaultApiUri = "https://app.harbinet.com/api";

struct Settings {
  double robustRate = 1;
  std::chrono::nanoseconds robustTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds faultDuration = std::chrono::seconds(15);
  std::chrono::nanoseconds faultInterlude = std::chrono::minutes(2);
  uint64_t hostId = 0;
  config::StringSlice aggrUri{"{RUNDIR}/hb-aggregator/ipc.gob", "127.0.0.1:8034"};
  bool aggrBinProto = true;
  std::string proxyUri;
  std::string apiUri = kDefaultApiUri;
  bool overrideOsCerts = false;
  bool skipCerts = false;
  std::string apiToken;
  bool license = false;
  std::string logDir = "/var/log/harbinet/";
  std::string logType = "file";
  int logLevel = 4;
  int64_t logMaxSize = 50;
  int logMaxBackups = 5;
  std::string profiling;
  bool fetchConfig = true;
  std::string lockDir = "/var/lock/harbinet";
  std::string pidDir = "/var/run";
  std::string runDir = "/var/run/harbinet";
  std::chrono::nanoseconds duplicateEventDelay = std::chrono::hours(1);
  double diskFullThresholdWarn = 10;
  double diskFullThresholdCrit = 5;
  int sampleBatchSize = 0;
  int maxProcesses = 100;
  config::StringChoose countFileDescriptors{{{"auto", 0}, {"true", 1}, {"false", 2}}, "auto"};
  bool disableDiskFaultDetection = false;
  bool enableCloudwatch = true;
  bool enableCtxtRanking = false;
  bool enableOomEvents = true;
  bool disableSystemMetrics = false;
  bool enableCloudTags = false;
  std::chrono::nanoseconds cloudTagsInterval = std::chrono::minutes(30);
  std::string tagsSyncMode = "merge";
  bool dryRun = false;
  bool helpSecret = false;

  // Derived by configInit.
  int fileDescriptorPolicy = 0;  // "auto" 0, "true" 1, "false" 2
  std::shared_ptr<api::Client> api;  // shared by every task
};

// Declares the agent's options on cfg (which must be fresh) and binds them to
// s. Separate from configInit so tests can inspect the table.
void DeclareOptions(config::Config& cfg, Settings& s);

// Reads and validates the options, creates the API client, prepares
// networking, merges the configuration kept by the service ("fetch-config")
// and sets up logging. Every failure ends the process with the status the
// failure calls for.
boost::asio::awaitable<void> configInit(config::Config& cfg, Settings& s, int argc, char** argv);

}  // namespace hb::agent
