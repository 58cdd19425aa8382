// Recorded (throughput, concurrency) series of one disk, one line a second,
// from tests/fixtures/faults/.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace hb::testing {

struct SeriesPoint {
  double throughput = 0;
  double concurrency = 0;
};

inline std::vector<SeriesPoint> LoadSeries(const std::string& name) {
  const std::string path = std::string(HB_FIXTURES_DIR) + "/faults/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<SeriesPoint> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    SeriesPoint p;
    if (!(fields >> p.throughput >> p.concurrency)) throw std::runtime_error("bad line in " + path + ": " + line);
    out.push_back(p);
  }
  return out;
}

// Where the stall of stall.txt lies.
inline constexpr size_t kStallStart = 2300;
inline constexpr size_t kStallSeconds = 60;

}  // namespace hb::testing
