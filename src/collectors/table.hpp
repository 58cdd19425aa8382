// The collectors the agent runs, one row each. Adding a collector is a
// parser, its fixtures and a row here: the agent starts every row on the
// shared ticker with the same conventions (check-in state "<area>.<function>",
// a subscription named after the function, back-off logging, one reused
// buffer), and the golden test runs every row on captured trees.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector.hpp"
#include "collectors/roots.hpp"

namespace hb::collectors {

// Where a collector's samples go: `Samples` passes them through event
// detection first, `SamplesOut` sends them straight to the aggregator.
enum class Output { Samples, SamplesOut };

// A file a collector reads, relative to its tree.
struct FileRef {
  Root root;
  std::string_view path;
};

struct CollectorRow {
  std::string_view area;      // "stats"
  std::string_view function;  // "GetCpusStatus": also the subscription's name
  Output output;
  std::vector<FileRef> files;
  std::unique_ptr<Collector> (*make)(const CollectorContext& ctx);
  // Whether "disable-system-metrics" leaves the row out (the process
  // monitor still reports the agent family then).
  bool systemMetrics = true;

  // "stats.GetCpusStatus"
  std::string CheckinName() const { return std::string(area) + "." + std::string(function); }
};

// Every collector, in the order the agent starts them.
std::span<const CollectorRow> CollectorTable();

// The row of a function name; null when there is none.
const CollectorRow* FindCollector(std::string_view function);

}  // namespace hb::collectors
