// A registry declared the way the agent declares its own, with the
// process-dependent parts replaced: its own environment, output and exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace hb::config::testing {

using namespace std::chrono_literals;

// Each option is bound to a field that Parse writes. Out and Exit are redirected into out and
// exits, so a help or version request returns to the test instead of ending the process. Config
// keeps pointers to this object, so it must stay at one address. Hide runs before the names it
// lists are added, and later tests still find dry-run hidden.
struct TestAgent {
  Config cfg;
  std::ostringstream out;
  std::vector<int> exits;

  std::string apiToken;
  std::string proxyURI;
  std::uint64_t hostID = 0;
  int logLevel = 4;
  std::int64_t logMaxSize = 50;
  int maxProcesses = 100;
  bool dryRun = false;
  bool enableOOM = true;
  double diskFullWarn = 10;
  std::chrono::nanoseconds cloudTagsInterval = 30min;
  StringSlice aggrURI{"/run/agg/ipc.gob", "127.0.0.1:8034"};
  // Maps choice texts to numbers; "auto" is the default choice.
  StringChoose countFDs{{{"auto", 0}, {"true", 1}, {"false", 2}}, "auto"};

  // env replaces the environment Parse reads. configFiles is a comma-separated list of paths,
  // empty for none.
  explicit TestAgent(std::vector<std::string> env = {}, std::string configFiles = "") {
    cfg.Name = "hb-os-metrics";
    cfg.Version = "1.8.433";
    cfg.BuildVersion = "built today";
    cfg.Synopsis = "an agent";
    cfg.EnvPrefix = "HB";
    cfg.ConfigFile = std::move(configFiles);
    cfg.Environ = std::move(env);
    cfg.Out = &out;
    cfg.Exit = [this](int status) { exits.push_back(status); };
    // Init comes first and registers the built-in options that every count in these tests
    // includes.
    cfg.Init();
    cfg.Hide({"dry-run", "count-file-descriptors"});
    cfg.Add(apiToken, "api-token", "The token to use for API communications");
    cfg.Add(proxyURI, "proxy-uri", "The URI for a http, https or socks5 proxy");
    cfg.Add(hostID, "host-id", "Perform work related to this host ID");
    cfg.Add(logLevel, "log-level", "Logging level");
    cfg.Add(logMaxSize, "log-max-size", "Max. size (in MB) for the log");
    cfg.Add(maxProcesses, "max-processes", "Maximum processes");
    cfg.Add(dryRun, "dry-run", "If enabled, writes to the API are muted");
    cfg.Add(enableOOM, "enable-oom-events", "Enable OOM Killer detector and events");
    cfg.Add(diskFullWarn, "disk-full-threshold-warn", "Threshold");
    cfg.Add(cloudTagsInterval, "cloud-tags-interval", "Interval");
    cfg.Add(aggrURI, "aggr-uri", "The URI of the aggregator");
    cfg.Add(countFDs, "count-file-descriptors", "Count file descriptors");
    cfg.Sensitive({"api-token", "proxy-uri"});
  }
};

// A fresh directory for configuration files, removed afterwards.
class TempDir : public hb::testing::TempDir {
 public:
  TempDir() : hb::testing::TempDir("hb-config-test") {}

  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before its path is returned for use in ConfigFile.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string p = File(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Path(const std::string& name) const { return File(name); }
};

}  // namespace hb::config::testing
