// hb-capture: copies the kernel files that the agent's collectors read from
// this host into a fixture tree, once per tick a second apart:
// DIR/t0/proc/stat, DIR/t1/proc/stat, ... for the golden collector test.
#include "collectors/table.hpp"

#include <glob.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using hb::collectors::Roots;

const char* kUsage =
    "usage: hb-capture DIR [TICKS]\n"
    "  copies every file the collectors read into DIR/t<N>/<proc|sys|dev|run>/...,\n"
    "  TICKS times (default 2) one second apart\n";

// Reads like a collector does (the sizes of /proc files are not known before
// reading) and writes a plain copy.
bool CopyFile(const std::string& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), {});
  fs::create_directories(to.parent_path());
  std::ofstream(to, std::ios::binary | std::ios::trunc) << content;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const fs::path dir = argv[1];
  const int ticks = argc == 3 ? std::stoi(argv[2]) : 2;
  const Roots live;
  for (int tick = 0; tick < ticks; ++tick) {
    if (tick > 0) sleep(1);
    const fs::path into = dir / ("t" + std::to_string(tick));
    for (const auto& row : hb::collectors::CollectorTable()) {
      for (const auto& file : row.files) {
        // Paths may hold wildcards ("block/*/stat").
        const std::string pattern = live.Path(file.root, file.path);
        glob_t found{};
        if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
          for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            const std::string path = found.gl_pathv[i];
            const std::string rel = path.substr(live.Of(file.root).size() + 1);
            // A directory is captured as itself (an empty "slaves" says
            // something), holding a ".keep" so that git keeps it; the golden
            // test removes those. Its files are listed on their own.
            if (fs::is_directory(path)) {
              const fs::path d = into / hb::collectors::RootName(file.root) / rel;
              fs::create_directories(d);
              std::ofstream(d / ".keep").close();
              continue;
            }
            if (!CopyFile(path, into / hb::collectors::RootName(file.root) / rel)) {
              std::fprintf(stderr, "hb-capture: cannot read %s\n", path.c_str());
            }
          }
        } else {
          std::fprintf(stderr, "hb-capture: nothing matches %s\n", pattern.c_str());
        }
        globfree(&found);
      }
    }
  }
  return 0;
}
