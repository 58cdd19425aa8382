// Runs every fuzz target over the inputs saved for it: the seed corpus
// (fuzz/corpus/<target>/) and the inputs that once found a fault
// (fuzz/findings/<target>/). A target without a corpus directory fails, so a
// new target cannot go unexercised.
//
//   hb_fuzz_replay CORPUS_DIR [FINDINGS_DIR]
#include "fuzz_target.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace hb::fuzz {

namespace {

std::map<std::string, TargetFn>& targets() {
  static std::map<std::string, TargetFn> all;
  return all;
}

// Runs fn over every file under dir; returns the number of files.
int replayDir(TargetFn fn, const std::filesystem::path& dir) {
  int n = 0;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A copy of exactly the input's size, so that reading past it is caught.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    fn(input.data(), input.size());
    ++n;
  }
  return n;
}

}  // namespace

Registration::Registration(const char* name, TargetFn fn) { targets().emplace(name, fn); }

}  // namespace hb::fuzz

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [FINDINGS_DIR]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  const std::filesystem::path findings = argc > 2 ? argv[2] : "";
  int failed = 0;
  for (const auto& [name, fn] : hb::fuzz::targets()) {
    if (!std::filesystem::is_directory(corpus / name)) {
      std::fprintf(stderr, "%s: no corpus directory %s\n", name.c_str(), (corpus / name).c_str());
      ++failed;
      continue;
    }
    int n = hb::fuzz::replayDir(fn, corpus / name);
    if (!findings.empty() && std::filesystem::is_directory(findings / name)) {
      n += hb::fuzz::replayDir(fn, findings / name);
    }
    std::printf("%-24s %5d inputs\n", name.c_str(), n);
  }
  return failed == 0 ? 0 : 1;
}
