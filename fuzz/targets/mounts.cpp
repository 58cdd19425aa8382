// /proc/mounts: the line parser and the per-mount statistics built from it,
// with a made-up statfs that answers for every mount point.
#include "collectors/mounts.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(mounts) {
  const std::string_view text = hb::fuzz::Text(data, size);
  hb::collectors::parseMounts(text);
  const hb::collectors::FsStatFunc fsStat = [](const std::string& mountPoint) {
    hb::collectors::FsStats s;
    s.dev = mountPoint.size();
    s.blockSize = 4096;
    s.blocks = 1000;
    s.freeBlocks = mountPoint.size() % 1001;
    s.availBlocks = s.freeBlocks / 2;
    s.freeInodes = 7;
    return std::optional<hb::collectors::FsStats>(s);
  };
  hb::collectors::getMountStatsLinux(text, fsStat);
  return 0;
}
