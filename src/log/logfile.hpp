// A log file that rotates by size into time-stamped backups.
//
// Before every write the writer checks that the file it holds is still the
// one at its path (outside tools may move or delete the log at any time) and
// whether the write would push the file over its size limit; then it renames
// the file to NAME.YYYYMMDD.HHMM (UTC; ".1", ".2" ... for further rotations
// in the same minute), prunes old backups and starts a new file.
//
// The writer has no lock: it is used through one line writer, which never
// writes two lines at once.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace hb::log::logfile {

struct Options {
  std::int64_t MaxSize = 0;    // bytes; 0 or less: never rotate
  int MaxBackups = 0;          // backups to keep; less than 1: keep all
  bool CaptureStderr = false;  // point file descriptor 2 at the log file
  bool CaptureStdout = false;  // point file descriptor 1 at the log file
};

// One backup: the time-stamp part of its name and its sequence number
// (0 when the name has none).
struct backupInfo {
  std::string ts;
  long long index = 0;
  std::string path;  // the backup file as found
};

// The backups of fileName, newest first.
std::vector<backupInfo> backups(const std::string& fileName);

class LogFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;
  ~LogFileWriter();

  // Writes the bytes after the identity and size check; on a failed check
  // nothing is written and its error is returned.
  std::pair<std::size_t, hb::Error> Write(std::string_view bytes);
  // Closes the file; without an open file, an invalid-argument error.
  hb::Error Close();

  const std::string& FileName() const { return fileName_; }
  // The time used to name backups; the system clock unless replaced.
  void SetClock(Clock now) { now_ = std::move(now); }

 private:
  friend std::pair<std::unique_ptr<LogFileWriter>, hb::Error> New(std::string fileName, Options opts);
  LogFileWriter(std::string fileName, Options opts);

  hb::Error checkFile(std::size_t n);
  void rotate(std::chrono::system_clock::time_point t);
  void closeFile();

  std::string fileName_;
  int fd_ = -1;
  struct stat stat_ {};
  Options opts_;
  std::optional<backupInfo> lastBackup_;
  Clock now_;
};

// Makes a writer and opens its file at once; on failure no writer is made.
std::pair<std::unique_ptr<LogFileWriter>, hb::Error> New(std::string fileName, Options opts);

}  // namespace hb::log::logfile
