// Readers of the per-process files under /proc and of the system-wide count
// of open files. The process monitor reads several files of every process
// every second, so everything here is built for a scan of thousands of
// processes: paths are opened relative to one held descriptor of the proc
// directory (no walk from "/" per file), the buffers are owned by the reader
// and reused, the stat line is cut into fields once and each field parsed
// only when asked for, and failures are numbers, not texts, so a process
// that vanishes or a file the agent may not read costs no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hb::process {

// ---- /proc/<pid>/stat ------------------------------------------------------

// Why a stat line was refused.
enum class StatError { None, CommandNotFound, CommandNotEnded, UnexpectedEnd };

// "Bad format: command not found", ...; "" for None.
const char* StatErrorText(StatError e);

// One /proc/<pid>/stat line cut into its fields. The texts view the buffer
// the line was read into: every accessor a caller needs must be called before
// that buffer is read into again. Each numeric accessor parses its field at
// its first call and keeps the value; a field that is missing (a short line)
// or does not parse gives 0.
class ProcStats {
 public:
  static constexpr int kFields = 44;

  // Cuts the line. The command name may hold blanks and parentheses, so it
  // runs from the first "(" to the last ")".
  StatError Parse(uint32_t pid, std::string_view line);

  uint32_t Pid() const { return pid_; }
  std::string_view Comm() const { return fields_[1].text; }
  std::string_view State() const { return fields_[2].text; }

  int64_t Ppid() { return signedAt(3); }
  int64_t Pgrp() { return signedAt(4); }
  int64_t Session() { return signedAt(5); }
  int64_t TtyNr() { return signedAt(6); }
  int64_t Tpgid() { return signedAt(7); }
  uint64_t Flags() { return unsignedAt(8); }
  uint64_t Minflt() { return unsignedAt(9); }
  uint64_t Cminflt() { return unsignedAt(10); }
  uint64_t Majflt() { return unsignedAt(11); }
  uint64_t Cmajflt() { return unsignedAt(12); }
  uint64_t Utime() { return unsignedAt(13); }
  uint64_t Stime() { return unsignedAt(14); }
  int64_t Cutime() { return signedAt(15); }
  int64_t Cstime() { return signedAt(16); }
  int64_t Priority() { return signedAt(17); }
  int64_t Nice() { return signedAt(18); }
  int64_t NumThreads() { return signedAt(19); }
  uint64_t Itrealvalue() { return unsignedAt(20); }
  uint64_t Starttime() { return unsignedAt(21); }
  uint64_t Vsize() { return unsignedAt(22); }
  // Resident set in bytes (the kernel counts pages).
  uint64_t Rss() { return unsignedAt(23) * PageSize(); }
  uint64_t Rsslim() { return unsignedAt(24); }
  uint64_t StartCode() { return unsignedAt(25); }
  uint64_t EndCode() { return unsignedAt(26); }
  uint64_t StartStack() { return unsignedAt(27); }
  uint64_t Kstkesp() { return unsignedAt(28); }
  uint64_t Kstkeip() { return unsignedAt(29); }
  uint64_t Signal() { return unsignedAt(30); }
  uint64_t Blocked() { return unsignedAt(31); }
  uint64_t Sigignore() { return unsignedAt(32); }
  uint64_t Sigcatch() { return unsignedAt(33); }
  uint64_t Wchan() { return unsignedAt(34); }
  uint64_t Nswap() { return unsignedAt(35); }
  uint64_t Cnswap() { return unsignedAt(36); }
  int64_t ExitSignal() { return signedAt(37); }
  int64_t Processor() { return signedAt(38); }
  uint64_t RtPriority() { return unsignedAt(39); }
  uint64_t Policy() { return unsignedAt(40); }
  uint64_t DelayacctBlkioTicks() { return unsignedAt(41); }
  uint64_t GuestTime() { return unsignedAt(42); }
  int64_t CGuestTime() { return signedAt(43); }

  // The field's text as cut ("" when the line was short).
  std::string_view Field(int pos) const { return fields_[static_cast<std::size_t>(pos)].text; }

  static uint64_t PageSize();

 private:
  struct Field_ {
    std::string_view text;
    bool parsed = false;
    uint64_t value = 0;  // the signed fields keep their two's complement
  };
  uint64_t unsignedAt(int pos);
  int64_t signedAt(int pos);

  uint32_t pid_ = 0;
  std::array<Field_, kFields> fields_{};
};

// ---- /proc/<pid>/io, status, file-nr ----------------------------------------

struct IOStats {
  uint64_t Rchar = 0;
  uint64_t Wchar = 0;
  uint64_t Syscr = 0;
  uint64_t Syscw = 0;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint64_t CancelledWriteBytes = 0;
};

// The counters of an io file. Lines are "key: value"; a last line without
// "\n" is not used. Null on success, else a static text: "failed to parse
// any IO counters" or the number that did not parse.
const char* ParseIOStats(std::string_view content, IOStats& out);

struct ContextSwitches {
  uint64_t voluntary = 0;
  uint64_t nonvoluntary = 0;
};

// The two context-switch counters of a status file; both 0 unless both are
// there and parse.
ContextSwitches ParseContextSwitches(std::string_view content);

// Open file handles of the system from /proc/sys/fs/file-nr: allocated less
// free; 0 when the line is not three numbers ended by a newline.
uint32_t ParseFileNr(std::string_view content);

// ---- The reader -------------------------------------------------------------

// How reading one file went: 0, a system error number from open or read, or
// a parse failure (errnum 0, parse set to a static text).
struct ReadStatus {
  int errnum = 0;
  const char* parse = nullptr;

  bool Failed() const { return errnum != 0 || parse != nullptr; }
  // The process ended while it was being read: its directory is gone
  // (ENOENT) or the kernel refuses a dead task's file (ESRCH).
  bool Vanished() const;
  // "open <path>: No such file or directory", "<path>: Bad format: ...".
  std::string Text(std::string_view path) const;
};

// Reads the files of processes relative to one held descriptor of a proc
// directory (the real /proc or a captured tree). One reader belongs to one
// task: its buffers are reused by every call.
class ProcReader {
 public:
  // The pid standing for the reader's own process ("self").
  static constexpr uint32_t kSelf = 0;

  explicit ProcReader(std::string procRoot);
  ~ProcReader();
  ProcReader(const ProcReader&) = delete;
  ProcReader& operator=(const ProcReader&) = delete;

  // Opens the proc directory (again, after a failure). 0 or the error number.
  int Open();
  const std::string& Root() const { return root_; }

  // Decides, from the reader's own process, whether io files can be read and
  // whether descriptors can be counted from directory entries alone.
  void Probe();
  bool IOAvailable() const { return ioAvailable_; }
  bool FastDescriptorCount() const { return fastFdCount_; }
  // For tests: the slow descriptor count (a listing by name).
  void SetFastDescriptorCount(bool on) { fastFdCount_ = on; }

  // The process IDs of the proc directory in increasing order: the entries
  // whose name is a decimal number that fits 32 bits and that are
  // directories. 0 or the error number of the listing.
  int ListPids(std::vector<uint32_t>& pids);

  // "<pid>/stat" cut into `out`; the texts of `out` view a buffer of this
  // reader until the next ReadStat.
  ReadStatus ReadStat(uint32_t pid, ProcStats& out);
  ReadStatus ReadIO(uint32_t pid, IOStats& out);
  // Both 0 when the status file cannot be read.
  ContextSwitches ReadContextSwitches(uint32_t pid);
  // The NUL-separated arguments; the view lasts until the next ReadCmdline.
  ReadStatus ReadCmdline(uint32_t pid, std::string_view& out);
  // Open descriptors of a process, from its fdinfo directory; 0 when it
  // cannot be listed.
  uint32_t DescriptorCount(uint32_t pid);
  // Open file handles of the whole system ("sys/fs/file-nr"); 0 on failure.
  uint32_t TotalDescriptorCount();

  // "<root>/<pid>/<leaf>", for messages.
  std::string PathOf(uint32_t pid, std::string_view leaf) const;

 private:
  // Stands for no process: the leaf is a path of the proc directory itself.
  static constexpr uint32_t kNoPid = 0xffffffff;

  // Reads "<pid>/<leaf>" (or the leaf alone for kNoPid) whole into buf. 0
  // or the error number of open or read. oneShow: the kernel makes the
  // file's text in one piece (stat, io, status, file-nr), so a short read is
  // its end; a command line is copied from the process's memory in pieces
  // and is read until a read returns nothing.
  int readFile(uint32_t pid, const char* leaf, std::string& buf, std::string_view& content, bool oneShow);
  // Entries of an open directory by getdents64: the count less "." and
  // "..", 0 on any failure.
  uint32_t countEntries(int fd);

  std::string root_;
  int dirFd_ = -1;
  bool ioAvailable_ = false;
  bool fastFdCount_ = true;
  std::string statBuf_;
  std::string ioBuf_;
  std::string statusBuf_;
  std::string cmdlineBuf_;
  std::string smallBuf_;
  std::vector<char> dents_;
};

}  // namespace hb::process
