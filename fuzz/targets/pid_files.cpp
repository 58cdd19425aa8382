// The small per-process files: io, the switch counters of status, and the
// system-wide file-nr.
#include "process/readers.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(pid_files) {
  const std::string_view text = hb::fuzz::Text(data, size);
  hb::process::IOStats io;
  hb::process::ParseIOStats(text, io);
  hb::process::ParseContextSwitches(text);
  hb::process::ParseFileNr(text);
  return 0;
}
