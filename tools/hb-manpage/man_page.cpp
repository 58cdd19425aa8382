#include "hb-manpage/man_page.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

#include "common/text.hpp"
#include "config/config.hpp"

namespace hb::manpage {

namespace {

// The declared default of an option, or "" when the table has no such option.
std::string DefaultOf(const config::Config& cfg, const std::string& name) {
  const config::Flag* flag = cfg.Lookup(name);
  return flag ? flag->DefValue : std::string();
}

std::string JoinPath(std::string dir, std::string_view file) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir.append(file);
}

// "api-token" → "HB_API_TOKEN".
std::string EnvName(const std::string& prefix, std::string_view option) {
  std::string env = prefix + "_";
  for (char c : option) env += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

std::string Bold(std::string_view text) { return "\\fB" + RoffEscape(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + RoffEscape(text) + "\\fR"; }

}  // namespace

std::vector<ListedOption> VisibleOptions(config::Config& cfg) {
  // The registry's JSON description marks each option public or hidden, the
  // same way -help decides what to list.
  const nlohmann::json doc = nlohmann::json::parse(cfg.MarshalJSON());
  std::vector<ListedOption> visible;
  for (const auto& o : doc.at("options")) {
    if (o.at("scope") != "public") continue;
    visible.push_back({o.at("name"), o.at("description"), o.at("default")});
  }
  return visible;
}

std::string RoffEscape(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

std::string OptionEntry(const ListedOption& option) {
  return ".TP\n" + Bold("-" + option.name) + "=" + Italic(text::Quote(option.defaultText)) + "\n" +
         RoffEscape(option.usage) + "\n";
}

std::string AgentPage(config::Config& cfg) {
  const std::string name = cfg.Name;
  const std::string version = cfg.Version.text;
  const std::string logDir = DefaultOf(cfg, "log-dir");
  const std::string lockDir = DefaultOf(cfg, "lock-dir");
  const std::string runDir = DefaultOf(cfg, "run-dir");

  // The first line of the synopsis names the program; the rest points at
  // -license, which the page has no use for.
  std::string_view summary = cfg.Synopsis;
  summary = summary.substr(0, summary.find('\n'));
  if (summary.ends_with('.')) summary.remove_suffix(1);

  std::string page;
  page += ".\\\" Written by hb-manpage from the option table of " + name + "; do not edit.\n";
  page += ".TH " + RoffEscape(name) + " 8 \"\" \"" + RoffEscape(name + " " + version) +
          "\" \"System Administration\"\n";
  // Ragged right: long defaults such as the list of configuration files
  // cannot be stretched to a justified line.
  page += ".ad l\n";

  page += ".SH NAME\n" + RoffEscape(name) + " \\- " + RoffEscape(summary) + "\n";

  page += ".SH SYNOPSIS\n" + Bold(name) + " [" + Italic("option") + "]...\n";

  page += ".SH DESCRIPTION\n" + Bold(name) + " " + RoffEscape(
      "is the operating-system agent of the Harbinet service. Every second it reads the kernel's accounting "
      "files under /proc and /sys (CPU, load, memory and paging, disk I/O and space, network interfaces and "
      "protocols, TCP socket states and the processes of the host), turns them into named metrics and sends "
      "them to the local collector hb-aggregator over a Unix stream socket or UDP. It watches the metrics and "
      "the kernel log (/dev/kmsg) for disk stalls, full disks, heavy swapping and OOM kills, posts them as "
      "events to the service's HTTPS API, checks in with the API once a minute and reports an inventory of "
      "host settings once after each start.") + "\n";
  page += ".PP\n" + RoffEscape(
      "It runs as root: as another user the per-process figures of other users' processes and the kernel "
      "log are out of reach. It needs an API token and a host ID, given by option, environment or "
      "configuration file.") + "\n";

  page += ".SH OPTIONS\n" + RoffEscape(
      "An option is written -name=value or --name=value, or with the value as the next argument; a "
      "boolean option alone means true (-name=false turns it off). Each entry shows the default as -help "
      "does. Options rank, highest first: command line, environment, configuration files, then settings "
      "kept by the service (see -fetch-config under -help-secret).") + "\n";
  for (const ListedOption& option : VisibleOptions(cfg)) page += OptionEntry(option);
  page += ".PP\n" + RoffEscape("-help-secret lists the options left out here, which are meant for support.") +
          "\n";

  page += ".SH ENVIRONMENT\n";
  page += ".TP\n" + Bold(cfg.EnvPrefix + "_") + Italic("NAME") + "\n" + RoffEscape(
      "sets the option of that name, written in upper case with \"_\" for \"-\": ") +
          Bold(EnvName(cfg.EnvPrefix, "api-token")) + RoffEscape(" sets -api-token, ") +
          Bold(EnvName(cfg.EnvPrefix, "host-id")) + RoffEscape(" sets -host-id.") + "\n";
  page += ".TP\n" + Bold("__HB_SUPERVISOR") + "\n" + RoffEscape(
      "when not empty, the agent takes no process lock: its supervisor keeps a single instance running.") + "\n";
  page += ".TP\n" + Bold("HTTP_PROXY") + ", " + Bold("HTTPS_PROXY") + ", " + Bold("NO_PROXY") + ", " +
          Bold("SOCKS_SERVER") + ", " + Bold("ALL_PROXY") + "\n" +
          RoffEscape("choose a proxy for the API when -proxy-uri is not set.") + "\n";

  page += ".SH FILES\n";
  const std::string configFiles = DefaultOf(cfg, "config-file");
  text::Pieces files(configFiles, ',');
  bool first = true;
  for (std::string_view file; files.Next(file);) {
    page += ".TP\n" + Italic(file) + "\n" + RoffEscape(first
        ? "configuration file (-config-file): a JSON object of option names and values, such as "
          "{\"api-token\": \"...\", \"host-id\": 12345}. A missing default file is skipped."
        : "read after the file above, for settings shared with the service's other agents: an option "
          "already set above keeps its value.") + "\n";
    first = false;
  }
  page += ".TP\n" + Italic(JoinPath(logDir, name + ".log")) + "\n" + RoffEscape(
      "the log with -log-type=file (the default), rotated at -log-max-size MB into -log-max-backups "
      "backups; standard error goes there too. The directory (-log-dir) also holds the fault files of "
      "disk stalls, " + name + "-UUID.fault, which the service's other agents on the host read.") + "\n";
  page += ".TP\n" + Italic(JoinPath(lockDir, name + "_HOSTID")) + "\n" + RoffEscape(
      "the process lock (-lock-dir) that keeps a second instance for the same host ID from starting. The "
      "file is never written or removed.") + "\n";
  page += ".TP\n" + Italic(JoinPath(runDir, "hb-aggregator/ipc.gob")) + "\n" + RoffEscape(
      "the Unix socket of hb-aggregator, the first of the default -aggr-uri values ({RUNDIR} stands for "
      "-run-dir).") + "\n";
  page += ".TP\n" + Italic("/lib/systemd/system/" + name + ".service") + "\n" + RoffEscape(
      "the systemd unit of the packaged agent; it logs to the journal with -log-type=stderr.") + "\n";

  page += ".SH SIGNALS\n" + RoffEscape(
      "SIGHUP, SIGINT and SIGTERM stop the agent: it reports the shutdown to the API, stops its collectors "
      "and sends what is queued to hb-aggregator, taking at most 5.5 seconds, logs a last line such as") +
          "\n.PP\n.RS\n" + RoffEscape(name + " version " + version + " exiting on terminated [event:sent] [extra:clean]") +
          "\n.RE\n.PP\n" + RoffEscape(
      "and exits with status 0. [event:timeout] or [extra:timeout:...] in that line say what was still "
      "running when the time was up. Further signals during the stop change nothing.") + "\n";

  page += ".SH EXIT STATUS\n";
  const std::pair<const char*, const char*> statuses[] = {
      {"0", "stopped by a signal, or -help, -help-json, -version or -license answered."},
      {"1", "a fatal error: an option or configuration file that cannot be read or holds a bad value, no "
            "host ID, an unknown -log-type or -tags-sync-mode, a log file, syslog or lock directory that "
            "cannot be opened, no usable aggregator address."},
      {"2", "a task kept failing faster than the agent tolerates, and the agent gave up."},
      {"3", "no API token."},
      {"4", "networking could not be set up: a bad -proxy-uri or proxy environment."},
      {"5", "another instance for the same host ID holds the process lock."},
      {"7", "the configuration kept by the service could not be fetched from the API at start-up."},
      {"125", "an unexpected failure of the start-up task."},
  };
  for (const auto& [status, meaning] : statuses) {
    page += ".TP\n" + Bold(status) + "\n" + RoffEscape(meaning) + "\n";
  }

  page += ".SH SEE ALSO\n" + Bold("hb-sink") + "(1), " + Bold("hb-api-standin") + "(1), " +
          Bold("systemctl") + "(1), " + Bold("journalctl") + "(1)\n.PP\n" + RoffEscape(
      "hb-sink prints what the agent sends in place of hb-aggregator; hb-api-standin answers in place of the "
      "service's API. Both come with the agent's source tree, for trying the agent without the service.") +
          "\n";
  return page;
}

}  // namespace hb::manpage
