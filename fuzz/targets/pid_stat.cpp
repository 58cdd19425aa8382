// /proc/<pid>/stat, and the fields read from it.
#include "process/readers.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(pid_stat) {
  hb::process::ProcStats stats;
  // The pid 42 is arbitrary. Every accessor below is read whether Parse succeeded or not, over
  // whatever state it left.
  stats.Parse(42, hb::fuzz::Text(data, size));
  (void)stats.Comm();
  (void)stats.State();
  (void)stats.Ppid();
  (void)stats.Starttime();
  (void)stats.Utime();
  (void)stats.Stime();
  (void)stats.Vsize();
  (void)stats.Rss();
  return 0;
}
