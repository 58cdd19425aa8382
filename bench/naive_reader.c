/* The baseline of the whole-agent measurement: once a second it opens, reads
 * and closes the stat, io, status and cmdline files of every process, lists
 * its fd directory, and reads the system-wide files the collectors read. It
 * does nothing with what it reads.
 *
 * Usage: hb_naive_reader SECONDS */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char buf[65536];

static void slurp(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return;
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

static void countDir(const char* path) {
  DIR* d = opendir(path);
  if (d == NULL) return;
  long n = 0;
  while (readdir(d) != NULL) ++n;
  closedir(d);
  (void)n;
}

static void scan(void) {
  static const char* systemFiles[] = {
      "/proc/net/tcp",  "/proc/net/tcp6", "/proc/net/dev", "/proc/net/snmp", "/proc/net/netstat",
      "/proc/cpuinfo",  "/proc/loadavg",  "/proc/diskstats", "/proc/mounts", "/proc/meminfo",
      "/proc/vmstat",   "/proc/stat",     "/proc/sys/fs/file-nr",
  };
  for (size_t i = 0; i < sizeof systemFiles / sizeof systemFiles[0]; ++i) slurp(systemFiles[i]);
  DIR* proc = opendir("/proc");
  if (proc == NULL) return;
  struct dirent* e;
  char path[300]; /* /proc/ + a name of up to 255 bytes + a file name */
  while ((e = readdir(proc)) != NULL) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    static const char* files[] = {"stat", "io", "status", "cmdline"};
    for (size_t i = 0; i < 4; ++i) {
      snprintf(path, sizeof path, "/proc/%s/%s", e->d_name, files[i]);
      slurp(path);
    }
    snprintf(path, sizeof path, "/proc/%s/fd", e->d_name);
    countDir(path);
  }
  closedir(proc);
}

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? strtol(argv[1], NULL, 10) : 60;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < seconds; ++i) {
    scan();
    next.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0) {
    }
  }
  return 0;
}
