// The agent's command line in end-to-end tests that run it without the API:
// log on stderr, lock, run and fault-file directories and an empty configuration file
// under dir, the aggregator's Unix socket in the run directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hb::agent {

inline std::vector<std::string> OfflineAgentArgs(const std::filesystem::path& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-api-token=t", "-host-id=4242", "-log-type=stderr", "-fetch-config=false",
                                   "-lock-dir=" + (dir / "lock").string(), "-run-dir=" + (dir / "run").string(),
                                   "-config-file=" + (dir / "empty.conf").string(), "-log-dir=" + dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

inline std::string AggregatorSocket(const std::filesystem::path& dir) {
  return (dir / "run" / "hb-aggregator" / "ipc.gob").string();
}

}  // namespace hb::agent
