// What the process monitor is told by the agent's options.
#pragma once

#include <string>
#include <vector>

namespace hb::process {

// The service's agents that may run on a host, tracked whenever they run.
// The first gets no per-instance metrics.
inline std::vector<std::string> AgentFamily() {
  return {"hb-agent-007",     "hb-aggregator",   "hb-os-metrics",    "hb-docdb-control", "hb-docdb-metrics",
          "hb-docdb-query",   "hb-dump",         "hb-es-metrics",    "hb-es-query",      "hb-mongo-metrics",
          "hb-mongo-query",   "hb-mssql-metrics", "hb-mysql-metrics", "hb-mysql-query",   "hb-pgsql-metrics",
          "hb-pgsql-query",   "hb-proc",         "hb-redis-metrics", "hb-redis-query",   "hb-vitess-metrics"};
}

// How per-program descriptor counts are taken ("count-file-descriptors").
enum class DescriptorPolicy { Auto = 0, Always = 1, Never = 2 };

struct MonitorOptions {
  std::vector<std::string> agentFamily = AgentFamily();
  int maxProcesses = 100;
  DescriptorPolicy descriptors = DescriptorPolicy::Auto;
  bool enableCtxtRanking = false;
  // Only the agent family is tracked: no ranking.
  bool disableSystemMetrics = false;
};

}  // namespace hb::process
