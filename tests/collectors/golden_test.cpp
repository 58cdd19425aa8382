// Every collector of the table, run on file trees captured from real hosts
// over two ticks a second apart, against the metrics a reviewer has read:
// tests/fixtures/hosts/<host>/golden.txt.
//
// After changing a collector or adding one (its files captured with
// hb-capture), rewrite the golden files with scripts/update-golden and
// read the diff.
#include "collectors/table.hpp"

#include "runtime/task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hb::collectors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHosts = fs::path(HB_FIXTURES_DIR) / "hosts";
constexpr uint64_t kHost = 12345;
const Time kT0 = Time(1700000000s) + 2ms;

std::string ValueText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Puts the capture of one tick in place as the collectors' trees. A
// directory that was empty when captured holds a ".keep" (git keeps no empty
// directories): it is empty again here.
void Install(const fs::path& capture, const fs::path& root) {
  fs::copy(capture, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::vector<fs::path> keeps;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == ".keep") keeps.push_back(e.path());
  }
  for (const auto& k : keeps) fs::remove(k);
}

// What every collector reports on the captured ticks of a host: one line per
// metric ("<tick> <function> <name> <value> <type>"), and the lines it logs.
std::string RunHost(const fs::path& host) {
  hb::testing::TempDir tmp("hb-golden");
  std::ostringstream out;
  CollectorContext ctx{kHost, Roots::Under(tmp.path().string()),
                       [&out](const std::string& prefix, const std::string& err) {
                         out << "logged " << prefix << " " << err << "\n";
                       },
                       // Space on the captured host's filesystems is not in its
                       // files: every mount point reports the same made-up
                       // figures, each its own filesystem.
                       [](const std::string& mountPoint) -> std::optional<FsStats> {
                         return FsStats{std::hash<std::string>{}(mountPoint), 4096, 1000, 400, 300, 50, 0};
                       }};
  std::vector<std::unique_ptr<Collector>> collectors;
  for (const auto& row : CollectorTable()) collectors.push_back(row.make(ctx));
  std::vector<bool> finished(collectors.size());

  for (int tick = 0;; ++tick) {
    const fs::path capture = host / ("t" + std::to_string(tick));
    if (!fs::is_directory(capture)) break;
    Install(capture, tmp.path());
    if (tick == 0) {
      for (std::size_t i = 0; i < collectors.size(); ++i) {
        if (collectors[i]->Start()) continue;
        out << "0 " << CollectorTable()[i].function << " not started\n";
        finished[i] = true;
      }
    }
    for (std::size_t i = 0; i < collectors.size(); ++i) {
      const std::string function(CollectorTable()[i].function);
      if (finished[i]) continue;  // its task has returned
      // The tick as the agent's task runs it, waits included.
      TickOutcome o = RunToCompletion(collectors[i]->Collect(kT0 + std::chrono::seconds(tick)));
      if (o.samples.empty()) out << tick << " " << function << " no sample\n";
      if (o.finished) out << tick << " " << function << " finished\n";
      finished[i] = o.finished;
      // A collector that sends several samples a tick: all of them, in order.
      for (const Sample& s : o.samples) {
        std::vector<std::string> lines;
        for (const auto& [name, p] : s.Points) {
          lines.push_back(std::to_string(tick) + " " + function + " " + name + " " + ValueText(p.Value) + " " +
                          static_cast<char>(p.Type) + "\n");
        }
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines) out << l;
      }
    }
  }
  // Paths of the temporary tree must not reach the golden file.
  std::string text = out.str();
  const std::string tmpPath = tmp.path().string();
  for (std::size_t at; (at = text.find(tmpPath)) != std::string::npos;) text.replace(at, tmpPath.size(), "<root>");
  return text;
}

TEST(Golden, EveryCollectorOnCapturedHosts) {
  const bool update = std::getenv("HB_UPDATE_GOLDEN") != nullptr;
  int hosts = 0;
  for (const auto& entry : fs::directory_iterator(kHosts)) {
    if (!entry.is_directory()) continue;
    ++hosts;
    const fs::path golden = entry.path() / "golden.txt";
    const std::string got = RunHost(entry.path());
    if (update) {
      std::ofstream(golden, std::ios::trunc) << got;
      continue;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden << " is missing: run scripts/update-golden";
    EXPECT_EQ(got, ReadText(golden)) << "collectors disagree with " << golden
                                     << " (if the change is intended: scripts/update-golden, then review the diff)";
  }
  EXPECT_GT(hosts, 0) << "no captured hosts under " << kHosts;
}

}  // namespace
}  // namespace hb::collectors
