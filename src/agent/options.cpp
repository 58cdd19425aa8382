/*
 * Declares every agent option on the config, bound to a Settings field, then turns the parsed
 * values into a working set-up. configInit parses the command line, handles the print-and-exit
 * options, checks the required ones, creates the API client and networking, and only then merges
 * the service's stored configuration, so the values checked and used for logging afterwards
 * include what the service sent. Every failure ends the process; the statuses 3, 4 and 7 come from
 * common::Fatalln, the rest from log's fatal calls.
 */
#include "agent/options.hpp"

#include "agent/build_info.hpp"
#include "api/client.hpp"
#include "api/services.hpp"
#include "log/fatal.hpp"
#include "log/log.hpp"
#include "net/http.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>

namespace hb::agent {

namespace {

// Passed to cfg.Hide; "help-secret" prints the usage with cfg.Usage(true).
const std::vector<std::string> kHidden = {
    "robust-rate",       "robust-timeout",   "license",       "help-secret",
    "fetch-config",      "profiling",        "duplicate-event-delay", "pid-dir",
    "count-file-descriptors", "override-os-certs", "skip-certs", "disable-disk-fault-detection",
    "sample-batch-size", "enable-ctxt-ranking", "dry-run",
};

// _exit does not flush stdio buffers, so the usage or licence text written to stdout must be
// flushed first or it would be lost.
[[noreturn]] void ExitAfterOutput(int status) {
  std::fflush(stdout);
  _exit(status);
}

}  // namespace

void DeclareOptions(config::Config& cfg, Settings& s) {
  cfg.Name = kAgentName;
  cfg.Version = kVersion;
  cfg.BuildVersion = kBuildVersion;
  cfg.Synopsis = kSynopsis;
  cfg.ConfigFile = kDefaultConfigFiles;
  cfg.EnvPrefix = "HB";
  cfg.ParameterStorePrefix = "";
  // Init runs after the identity fields are set and before any option is added or hidden.
  cfg.Init();
  cfg.Hide(kHidden);

  cfg.Add(s.robustRate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(s.robustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(s.faultDuration, "fault-duration", "How long to gather extra data when there is a fault");
  cfg.Add(s.faultInterlude, "fault-interlude", "How long after a fault before triggering another");
  cfg.Add(s.hostId, "host-id", "Perform work related to this host ID");
  cfg.Add(s.aggrUri, "aggr-uri", "The URI of the Harbinet hb-aggregator agent");
  cfg.Add(s.aggrBinProto, "aggr-bin-proto", "Use the binary protocol when sending to hb-aggregator");
  cfg.Add(s.proxyUri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(s.apiUri, "api-uri", "The URI of the Harbinet API");
  cfg.Add(s.overrideOsCerts, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(s.skipCerts, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(s.apiToken, "api-token", "The token to use for API communications");
  cfg.Add(s.license, "license", "Print the usage terms of this program");
  cfg.Add(s.logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(s.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  // The help text lists the names of the lowest, second-lowest and highest levels, as LevelName
  // gives them.
  cfg.Add(s.logLevel, "log-level",
          log::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::LogLevel::Disabled),
                       log::LevelName(log::LogLevel::Fatal), log::LevelName(log::LogLevel::Debug)));
  cfg.Add(s.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(s.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(s.profiling, "profiling",
          "Enable runtime profiling uploads: a profile kind and an interval, as kind/interval, e.g. cpu/30s");
  cfg.Add(s.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(s.lockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(s.pidDir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(s.runDir, "run-dir", "Base run directory for Harbinet's agents");
  cfg.Add(s.duplicateEventDelay, "duplicate-event-delay", "Time delay between reports of duplicate events");
  cfg.Add(s.diskFullThresholdWarn, "disk-full-threshold-warn",
          "Percent-space-remaining threshold for reporting disk-full warning events");
  cfg.Add(s.diskFullThresholdCrit, "disk-full-threshold-crit",
          "Percent-space-remaining threshold for reporting disk-full critical events");
  cfg.Add(s.sampleBatchSize, "sample-batch-size", "DEPRECATED");
  cfg.Add(s.maxProcesses, "max-processes",
          "The maximum allowed number of processes that the agent should track at any one time.");
  cfg.Add(s.countFileDescriptors, "count-file-descriptors",
          "Count the number of file descriptors each program is using");
  cfg.Add(s.disableDiskFaultDetection, "disable-disk-fault-detection", "Disable disk fault detection");
  cfg.Add(s.enableCloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics for EC2 hosts");
  cfg.Add(s.enableCtxtRanking, "enable-ctxt-ranking",
          "Enable sending metrics about top-N processes by context switches. Slow.");
  cfg.Add(s.enableOomEvents, "enable-oom-events", "Enable OOM Killer detector and events");
  cfg.Add(s.disableSystemMetrics, "disable-system-metrics",
          "Only report Harbinet agents metrics, used mainly for off-host installations");
  cfg.Add(s.enableCloudTags, "enable-cloud-tags", "Enable fetching tags from AWS automatically");
  cfg.Add(s.cloudTagsInterval, "cloud-tags-interval",
          "Synchronization time interval before triggering another tag fetching");
  cfg.Add(s.tagsSyncMode, "tags-sync-mode",
          "Tags synchronization mode: 'merge' to apply tags additively or 'mirror' to force the exact provided set.");
  cfg.Add(s.dryRun, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(s.helpSecret, "help-secret", "Print all configuration options");
  // Names given here must match the names used in the Add calls above.
  cfg.Sensitive({"api-token", "proxy-uri"});
}

boost::asio::awaitable<void> configInit(config::Config& cfg, Settings& s, int argc, char** argv) {
  // The agent-family name list of the process monitor is its default
  // (process::AgentFamily); "count-file-descriptors" is declared with its
  // choices and default in Settings.
  DeclareOptions(cfg, s);

  // Every source must be read before the print-and-exit options and the required ones are checked
  // below.
  if (Error err = cfg.ParseCommandLine(argc, argv)) log::Fatalln(err.Text());

  if (s.helpSecret) {
    cfg.Usage(true);
    ExitAfterOutput(0);
  }
  if (s.license) {
    std::fputs(kLicense, stdout);
    std::fputs("\n", stdout);
    ExitAfterOutput(0);
  }
  // A missing token ends with status 3; a missing host ID (zero) goes through log::Fatalln
  // instead.
  if (s.apiToken.empty()) common::Fatalln(3, "api-token flag required.");
  if (s.hostId == 0) log::Fatalln("host-id flag required.");

  // At most one task runs agent code at a time: every task runs on the one
  // thread of the event loop, so there is nothing to limit here.

  api::BaseURI() = s.apiUri;
  // The base URI is set before the client is created, and the client exists before networking is
  // set up, since the fetch below uses both.
  s.api = api::NewClient(s.apiToken);
  // With "dry-run" writes are muted; the configuration fetch below is a read.
  s.api->SetReadOnly(s.dryRun);

  // A bad proxy, or a failure in the certificate options passed beside it, ends with status 4.
  if (Error err = net::NetSetup(s.proxyUri, s.overrideOsCerts, s.skipCerts)) {
    common::Fatalln(4, "bad proxy:", err.Text());
  }

  if (s.fetchConfig) {
    // Uses the agent name as the key, with the host ID; a failed fetch ends with status 7.
    api::Answer<api::StringMap> fetched = co_await s.api->Agents.GetConfig(s.hostId, cfg.Name);
    if (fetched.err) common::Fatalln(7, "failed to get config from the API:", fetched.err.Text());
    // Values from the service are recorded with the source "api".
    cfg.SetMultipleWithSource("api", fetched.value);
  }

  // The size goes to the log file in bytes: refuse what would not fit.
  constexpr int64_t kMaxLogMaxSize = std::numeric_limits<int64_t>::max() / 1000000;
  // Integer division gives 9223372036854 MB; the default 50 becomes 50000000 bytes below, far
  // under the int64 limit.
  if (s.logMaxSize > kMaxLogMaxSize) {
    log::Fatalf("illegal value for --log-max-size: %d (at most %d MB)", s.logMaxSize, kMaxLogMaxSize);
  }

  // Logging is set up only after the fetch, so log options kept by the service take effect.
  if (s.logType == "file") {
    // With the defaults this is "/var/log/harbinet/hb-os-metrics.log".
    std::string path = (std::filesystem::path(s.logDir) / (std::string(kAgentName) + ".log")).string();
    log::logfile::Options o;
    o.MaxSize = s.logMaxSize * 1000000;
    o.MaxBackups = s.logMaxBackups;
    o.CaptureStderr = true;
    o.CaptureStdout = true;
    // Stdout and stderr are captured into the log file too.
    if (Error err = log::UseLogfile(path, o)) log::Fatalln(err.Text());
  } else if (s.logType == "syslog") {
    if (Error err = log::UseSyslog(kAgentName)) log::Fatalln(err.Text());
  } else if (s.logType != "stderr") {
    // Any value other than file, syslog or stderr is fatal.
    log::Fatal("illegal value for --log-type:", s.logType);
  }
  log::SetLevel(s.logLevel);

  // Set after logging is chosen, so the client's lines go to that destination at warning level.
  s.api->SetLog([](const std::string& line) { log::Warnln(line); });

  // "auto" gives 0, "true" 1 and "false" 2, per the choices declared in Settings.
  s.fileDescriptorPolicy = s.countFileDescriptors.Int();
}

}  // namespace hb::agent
