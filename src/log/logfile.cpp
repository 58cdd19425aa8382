/*
 * Writes a log to one path, checking before every write that the open descriptor still refers to
 * the file at that path and that the write keeps the file within MaxSize. New opens the file at
 * once through checkFile. Each Write calls checkFile, which reopens a file that was moved or
 * deleted from outside. When the file is full, checkFile closes it and has rotate rename it to a
 * timestamped backup, then opens a fresh one. rotate lists existing backups through backups, which
 * finds them with glob and sorts them newest first. It then prunes the oldest and caches the
 * newest in lastBackup_ so that sequence numbers keep counting within a minute.
 */
#include "log/logfile.hpp"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

namespace hb::log::logfile {

namespace {

// glob(3) must see the file name literally, whatever characters it holds.
std::string GlobEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Escaping each glob metacharacter with a backslash makes it match only itself; a name such as
    // "a[1].log" would otherwise be read as a character class.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC, so backup names do not shift with the local zone; the minute is the finest
  // unit, which is why rotate adds sequence numbers.
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return std::string(buf, n);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What follows "<file>." in a backup's name: "YYYYMMDD.HHMM", optionally
// followed by ".<sequence number>"; ASCII digits only, nothing after.
bool IsBackupSuffix(std::string_view s) {
  // Positions are fixed: eight digits, a dot at index 8, four digits at 9 to 12; anything from
  // index 13 on must be a dot and at least one digit, since AllDigits rejects an empty tail.
  if (s.size() < 13 || s[8] != '.' || !AllDigits(s.substr(0, 8)) || !AllDigits(s.substr(9, 4))) return false;
  return s.size() == 13 || (s[13] == '.' && AllDigits(s.substr(14)));
}

}  // namespace

std::vector<backupInfo> backups(const std::string& fileName) {
  std::vector<backupInfo> out;
  const std::string prefix = fileName + ".";
  glob_t g{};
  // The pattern is only a coarse filter that allows any characters in the wildcard positions;
  // IsBackupSuffix below decides.
  if (glob((GlobEscape(fileName) + ".????????.????*").c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string path = g.gl_pathv[i];
      std::string_view rest = path;
      if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
      if (!IsBackupSuffix(rest)) continue;
      backupInfo b;
      b.path = path;
      // Searching from index 9 skips the date's own dot, so dot2 is the sequence-number dot or
      // npos.
      const std::size_t dot2 = rest.find('.', 9);
      b.ts = std::string(rest.substr(0, dot2));
      if (dot2 != std::string_view::npos) {
        const std::string_view idx = rest.substr(dot2 + 1);
        // A number too large for long long, or one with trailing bytes, drops the entry rather
        // than giving it a wrong index.
        const auto [ptr, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
        if (ec != std::errc() || ptr != idx.data() + idx.size()) continue;
      }
      out.push_back(std::move(b));
    }
  }
  globfree(&g);
  // Timestamps are fixed-width digits, so comparing them as strings orders them by time; within
  // one minute ".2" comes before ".1", which comes before the bare name (index 0).
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    return a.ts != b.ts ? a.ts > b.ts : a.index > b.index;
  });
  return out;
}

LogFileWriter::LogFileWriter(std::string fileName, Options opts)
    : fileName_(std::move(fileName)), opts_(opts), now_([] { return std::chrono::system_clock::now(); }) {}

LogFileWriter::~LogFileWriter() { closeFile(); }

void LogFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

hb::Error LogFileWriter::checkFile(std::size_t n) {
  if (fd_ >= 0) {
    struct stat st {};
    // Comparing the device and inode of the path with those of the open descriptor tells whether
    // the path still names the same file; a failed stat counts as a change.
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != stat_.st_dev || st.st_ino != stat_.st_ino) {
      // Moved or removed from outside: start a file at the path again.
      closeFile();
    } else if (opts_.MaxSize > 0 && static_cast<std::int64_t>(st.st_size) + static_cast<std::int64_t>(n) > opts_.MaxSize) {
      // The size on disk counts, so bytes written through captured
      // standard error and output count as well.
      closeFile();
      // Example: MaxSize 100, 90 bytes on disk and a 20-byte write give 110 > 100, so the file is
      // renamed and the write goes to a new one.
      rotate(now_());
    }
  }
  if (fd_ < 0) {
    // O_APPEND keeps this writer and any captured descriptor 1 or 2 writing at the current end;
    // the file is created with mode 0640, subject to the umask.
    const int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return hb::Error::FromErrno("open " + fileName_, errno);
    // stat_ records the identity that later calls compare against.
    if (::fstat(fd, &stat_) != 0) {
      const int err = errno;
      ::close(fd);
      return hb::Error::FromErrno("stat " + fileName_, err);
    }
    fd_ = fd;
    // Failures here leave the descriptors as they were; the log still works.
    if (opts_.CaptureStderr) (void)::dup2(fd_, STDERR_FILENO);
    if (opts_.CaptureStdout) (void)::dup2(fd_, STDOUT_FILENO);
  }
  return {};
}

void LogFileWriter::rotate(std::chrono::system_clock::time_point t) {
  std::optional<std::vector<backupInfo>> list;
  if (opts_.MaxBackups >= 1) {
    list = backups(fileName_);
    // Make room for the backup about to be added. Removal errors are ignored.
    if (list->size() >= static_cast<std::size_t>(opts_.MaxBackups)) {
      // Keeping the newest MaxBackups-1 leaves room for the backup about to be made; for example,
      // MaxBackups 3 with five backups removes entries 2, 3 and 4.
      for (std::size_t i = static_cast<std::size_t>(opts_.MaxBackups) - 1; i < list->size(); ++i) {
        ::unlink((*list)[i].path.c_str());
      }
    }
  }
  const std::string ts = Timestamp(t);
  // The first rotation reads the newest backup from disk, so a restarted writer continues its
  // numbering within the same minute.
  if (!lastBackup_) {
    if (!list) list = backups(fileName_);
    lastBackup_ = list->empty() ? backupInfo{} : list->front();
  }
  std::string name;
  // A second rotation in the same minute gives NAME.TS.1, then .2, and so on.
  if (lastBackup_->ts == ts) {
    ++lastBackup_->index;
    name = fileName_ + "." + ts + "." + std::to_string(lastBackup_->index);
  } else {
    lastBackup_ = backupInfo{ts, 0, {}};
    name = fileName_ + "." + ts;
  }
  // On failure the next check finds the same file and appends to it.
  (void)::rename(fileName_.c_str(), name.c_str());
}

std::pair<std::size_t, hb::Error> LogFileWriter::Write(std::string_view bytes) {
  if (hb::Error err = checkFile(bytes.size())) return {0, err};
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may store fewer bytes than asked; the loop continues from done, and a write
    // interrupted by a signal is retried.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // done reports the bytes already in the file when the error occurred.
      return {done, hb::Error::FromErrno("write " + fileName_, errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, hb::Error()};
}

hb::Error LogFileWriter::Close() {
  if (fd_ < 0) return hb::Error("invalid argument", EINVAL);
  const int fd = fd_;
  // fd_ is cleared before close, so after a failed close a later Write opens the file anew instead
  // of reusing the old number.
  fd_ = -1;
  if (::close(fd) != 0) return hb::Error::FromErrno("close " + fileName_, errno);
  return {};
}

std::pair<std::unique_ptr<LogFileWriter>, hb::Error> New(std::string fileName, Options opts) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(fileName), opts));
  // checkFile(0) opens the file now, so a bad path fails here and not at the first Write.
  if (hb::Error err = w->checkFile(0)) return {nullptr, err};
  return {std::move(w), hb::Error()};
}

}  // namespace hb::log::logfile
