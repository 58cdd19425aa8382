/*
 * Reads and parses the files under a proc directory for the process monitor. ProcReader holds one
 * descriptor of the root: readFile opens "<pid>/<leaf>" relative to it into a buffer the reader
 * owns, and ReadStat, ReadIO, ReadContextSwitches and TotalDescriptorCount hand that text to the
 * free parsers or to ProcStats::Parse, whose numeric fields are parsed lazily by unsignedAt and
 * signedAt. ListPids and countEntries walk raw getdents64 records in the shared dents_ buffer.
 * Probe must run after construction to set ioAvailable_ and fastFdCount_ from the reader's own
 * process.
 */
#include "process/readers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/text.hpp"

namespace hb::process {

namespace {

// The largest path the reader builds: "<10 digits>/<leaf>".
constexpr std::size_t kPathMax = 64;
// Directory entries are read in chunks of this size; a process with more
// descriptors than fit takes several calls.
constexpr std::size_t kDentsSize = 32768;
// A getdents64 record header: inode (8), offset (8), length (2), type (1),
// then the name with its NUL, so no record is shorter than 21 bytes.
constexpr long kMinDirent = 21;

// The whole text must be digits: empty, a sign, a blank, trailing text ("12x" stops at 'x') or a
// value past 64 bits all give false.
bool parseUnsigned(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// "<pid>/<leaf>" (or "self/<leaf>") into out, NUL-terminated.
void pidPath(uint32_t pid, std::string_view leaf, char (&out)[kPathMax]) {
  // end keeps the last byte for the NUL; a uint32 takes at most 10 digits, so pid 1234 and leaf
  // "stat" give "1234/stat".
  char* p = out;
  char* const end = out + kPathMax - 1;
  if (pid == ProcReader::kSelf) {
    std::memcpy(p, "self", 4);
    p += 4;
  } else {
    p = std::to_chars(p, end, pid).ptr;
  }
  *p++ = '/';
  // A leaf longer than the room left is cut short rather than written past the array.
  const std::size_t n = std::min<std::size_t>(leaf.size(), static_cast<std::size_t>(end - p));
  std::memcpy(p, leaf.data(), n);
  p[n] = '\0';
}

}  // namespace

// ---- stat --------------------------------------------------------------------

const char* StatErrorText(StatError e) {
  switch (e) {
    case StatError::None: return "";
    case StatError::CommandNotFound: return "Bad format: command not found";
    case StatError::CommandNotEnded: return "Bad format: command not properly ended";
    case StatError::UnexpectedEnd: return "Bad format: unexpected end of line";
  }
  return "";
}

// sysconf runs once; the function-local static is initialised on first use by one thread only.
uint64_t ProcStats::PageSize() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Example: "42 (a b) S 1 ..." gives field 0 "42", field 1 "a b", field 2 "S", field 3 "1".
// Resetting every field first means a short line leaves the later fields empty, never holding the
// previous process's text.
StatError ProcStats::Parse(uint32_t pid, std::string_view line) {
  for (auto& f : fields_) f = Field_{};
  pid_ = pid;
  std::size_t i = 0;
  while (i < line.size() && line[i] != ' ') ++i;
  const std::size_t open = line.find('(', i);
  if (open == std::string_view::npos || open + 1 >= line.size()) return StatError::CommandNotFound;
  const std::size_t start = open + 1;
  // rfind, not find, so a command name holding ")" still ends at the last parenthesis.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close < start) return StatError::CommandNotEnded;
  // A ")" at the very end leaves no state or numbers after the name.
  if (close == line.size() - 1) return StatError::UnexpectedEnd;

  fields_[0].text = line.substr(0, i);
  fields_[1].text = line.substr(start, close - start);
  text::Fields rest(line.substr(close + 1));
  for (std::size_t pos = 2; pos < fields_.size(); ++pos) {
    if (!rest.Next(fields_[pos].text)) break;
  }
  // Fields 0 to 2 are texts; marking them parsed keeps a numeric accessor from ever parsing them,
  // so it returns 0.
  for (int pos = 0; pos < 3; ++pos) fields_[static_cast<std::size_t>(pos)].parsed = true;
  return StatError::None;
}

uint64_t ProcStats::unsignedAt(int pos) {
  Field_& f = fields_[static_cast<std::size_t>(pos)];
  if (!f.parsed) {
    uint64_t v = 0;
    // A missing field has empty text and also becomes 0.
    f.value = parseUnsigned(f.text, v) ? v : 0;
    f.parsed = true;
  }
  return f.value;
}

int64_t ProcStats::signedAt(int pos) {
  Field_& f = fields_[static_cast<std::size_t>(pos)];
  if (!f.parsed) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(f.text.data(), f.text.data() + f.text.size(), v);
    // The signed value is stored as its two's complement bit pattern: -1 is kept as
    // 0xffffffffffffffff and cast back to -1 on return.
    f.value = (!f.text.empty() && ec == std::errc() && end == f.text.data() + f.text.size())
                  ? static_cast<uint64_t>(v)
                  : 0;
    f.parsed = true;
  }
  return static_cast<int64_t>(f.value);
}

// ---- io, status, file-nr ---------------------------------------------------------

const char* ParseIOStats(std::string_view content, IOStats& out) {
  // out is cleared first, so a key absent from the file reads as 0.
  out = IOStats{};
  bool any = false;
  text::Lines lines(content);
  for (std::string_view line; lines.Next(line);) {
    line = text::TrimSpace(line);
    const std::size_t sep = line.find(": ");
    // Lines without ": ", with an empty key or with nothing after the separator are skipped; the
    // value starts two bytes past the colon ("rchar: 100" gives "100").
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= line.size()) continue;
    uint64_t v = 0;
    if (!parseUnsigned(line.substr(sep + 2), v)) return "IO counter is not an unsigned number";
    const std::string_view key = line.substr(0, sep);
    // Any key with a valid number counts, known or not; one bad number fails the whole file.
    any = true;
    if (key == "rchar") {
      out.Rchar = v;
    } else if (key == "wchar") {
      out.Wchar = v;
    } else if (key == "syscr") {
      out.Syscr = v;
    } else if (key == "syscw") {
      out.Syscw = v;
    } else if (key == "read_bytes") {
      out.ReadBytes = v;
    } else if (key == "write_bytes") {
      out.WriteBytes = v;
    } else if (key == "cancelled_write_bytes") {
      out.CancelledWriteBytes = v;
    }
  }
  return any ? nullptr : "failed to parse any IO counters";
}

ContextSwitches ParseContextSwitches(std::string_view content) {
  // Each prefix includes the tab, so only the exact key matches, not a longer key ending the same
  // way.
  constexpr std::string_view kVoluntary = "voluntary_ctxt_switches:\t";
  constexpr std::string_view kNonvoluntary = "nonvoluntary_ctxt_switches:\t";
  ContextSwitches cs;
  bool voluntary = false, nonvoluntary = false;
  text::Lines lines(content);
  for (std::string_view line; lines.Next(line);) {
    if (line.starts_with(kVoluntary)) {
      if (!parseUnsigned(text::TrimSpace(line.substr(kVoluntary.size())), cs.voluntary)) return {};
      voluntary = true;
    } else if (line.starts_with(kNonvoluntary)) {
      if (!parseUnsigned(text::TrimSpace(line.substr(kNonvoluntary.size())), cs.nonvoluntary)) return {};
      nonvoluntary = true;
    }
    // Stops at the first line after both counters are found; if either is missing or bad, both are
    // returned as 0.
    if (voluntary && nonvoluntary) return cs;
  }
  return {};
}

uint32_t ParseFileNr(std::string_view content) {
  // Example: "1024\t0\t9223372036854775807\n" gives 1024 - 0 = 1024.
  const std::size_t nl = content.find('\n');
  if (nl == std::string_view::npos) return 0;
  text::Fields fields(content.substr(0, nl));
  uint64_t v[3];
  std::string_view f;
  for (uint64_t& n : v) {
    if (!fields.Next(f) || !parseUnsigned(f, n)) return 0;
  }
  // A fourth field means the line is not the expected format.
  if (fields.Next(f)) return 0;
  // The third value, the system's limit, may be far past 32 bits; only the
  // first two are used.
  if (v[1] > v[0]) return 0;
  return static_cast<uint32_t>(v[0] - v[1]);
}

// ---- ReadStatus ---------------------------------------------------------------------

bool ReadStatus::Vanished() const { return errnum == ENOENT || errnum == ESRCH; }

std::string ReadStatus::Text(std::string_view path) const {
  std::string t;
  // A system error takes precedence over a parse text.
  if (errnum != 0) {
    t = "open ";
    t += path;
    t += ": ";
    t += std::strerror(errnum);
  } else if (parse != nullptr) {
    t = path;
    t += ": ";
    t += parse;
  }
  return t;
}

// ---- ProcReader -----------------------------------------------------------------------

ProcReader::ProcReader(std::string procRoot) : root_(std::move(procRoot)) {
  // Starting sizes only; readFile doubles a buffer whenever a read fills it.
  statBuf_.resize(1024);
  ioBuf_.resize(512);
  statusBuf_.resize(2048);
  cmdlineBuf_.resize(1024);
  smallBuf_.resize(256);
  dents_.resize(kDentsSize);
  // A failure here leaves dirFd_ at -1; ListPids calls Open again, and every read returns EBADF
  // until then.
  Open();
}

ProcReader::~ProcReader() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

int ProcReader::Open() {
  // Calling again while open is harmless and keeps the same descriptor.
  if (dirFd_ >= 0) return 0;
  dirFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dirFd_ < 0 ? errno : 0;
}

void ProcReader::Probe() {
  IOStats io;
  ioAvailable_ = !ReadIO(kSelf, io).Failed();
  // Set first so DescriptorCount takes the getdents64 path; a 0 from that count switches every
  // later count to the readdir listing.
  fastFdCount_ = true;
  fastFdCount_ = DescriptorCount(kSelf) != 0;
}

std::string ProcReader::PathOf(uint32_t pid, std::string_view leaf) const {
  char rel[kPathMax];
  pidPath(pid, leaf, rel);
  return root_ + "/" + rel;
}

int ProcReader::readFile(uint32_t pid, const char* leaf, std::string& buf, std::string_view& content,
                         bool oneShow) {
  content = {};
  if (dirFd_ < 0) return EBADF;
  char rel[kPathMax];
  pidPath(pid, leaf, rel);
  // For kNoPid the leaf is a path relative to the root, such as "sys/fs/file-nr".
  const char* path = pid == kNoPid ? leaf : rel;
  const int fd = ::openat(dirFd_, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t used = 0;
  int err = 0;
  for (;;) {
    // Files under /proc have no size until read: grow while reads fill the
    // buffer. The buffer keeps its size for the next process.
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    // A read cut short by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // Such a file is produced whole on the first read and handed out as far
    // as the buffer takes it: a read that left room was the end, and the
    // read that would say so costs a system call per file.
    if (oneShow && used < buf.size()) break;
  }
  ::close(fd);
  // The view points into buf and is valid only until that buffer is read into again.
  content = std::string_view(buf.data(), used);
  return err;
}

ReadStatus ProcReader::ReadStat(uint32_t pid, ProcStats& out) {
  std::string_view content;
  // open and read errors carry their errno; parse failures carry errnum 0 and a text.
  if (int err = readFile(pid, "stat", statBuf_, content, true)) return {err, nullptr};
  const StatError e = out.Parse(pid, content);
  if (e != StatError::None) return {0, StatErrorText(e)};
  return {};
}

ReadStatus ProcReader::ReadIO(uint32_t pid, IOStats& out) {
  std::string_view content;
  if (int err = readFile(pid, "io", ioBuf_, content, true)) return {err, nullptr};
  if (const char* e = ParseIOStats(content, out)) return {0, e};
  return {};
}

ContextSwitches ProcReader::ReadContextSwitches(uint32_t pid) {
  std::string_view content;
  if (readFile(pid, "status", statusBuf_, content, true) != 0) return {};
  return ParseContextSwitches(content);
}

ReadStatus ProcReader::ReadCmdline(uint32_t pid, std::string_view& out) {
  if (int err = readFile(pid, "cmdline", cmdlineBuf_, out, false)) return {err, nullptr};
  return {};
}

uint32_t ProcReader::TotalDescriptorCount() {
  std::string_view content;
  if (readFile(kNoPid, "sys/fs/file-nr", smallBuf_, content, true) != 0) return 0;
  return ParseFileNr(content);
}

uint32_t ProcReader::DescriptorCount(uint32_t pid) {
  if (dirFd_ < 0) return 0;
  char rel[kPathMax];
  pidPath(pid, "fdinfo", rel);
  const int fd = ::openat(dirFd_, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The fast path counts directory records without making a dirent per entry.
  if (fastFdCount_) {
    const uint32_t n = countEntries(fd);
    ::close(fd);
    return n;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  uint32_t n = 0;
  // readdir returns null both at the end and on error; errno, cleared here, tells the two apart,
  // and an error gives 0.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  if (errno != 0) n = 0;
  ::closedir(dir);
  return n;
}

uint32_t ProcReader::countEntries(int fd) {
  const long size = static_cast<long>(dents_.size());
  long got = 0;
  uint32_t count = 0;
  for (;;) {
    got = ::syscall(SYS_getdents64, fd, dents_.data(), dents_.size());
    // Covers 0 (end), a negative error and a short or impossible length; a nonzero value after the
    // loop means failure.
    if (got < kMinDirent || got > size) break;
    for (long at = 0; at < got;) {
      uint16_t len = 0;
      // The record length sits after the 8-byte inode and the 8-byte offset.
      std::memcpy(&len, dents_.data() + at + 16, sizeof len);
      if (len < kMinDirent) return 0;
      const long next = at + len;
      // A record that leaves too few bytes for another whole record means a damaged buffer.
      if (next < got && next + kMinDirent > got) return 0;
      ++count;
      at = next;
    }
  }
  if (got != 0 || count < 2) return 0;
  // Example: ".", "..", "0", "1", "2" count 5, giving 3 descriptors; the count of 2 or more keeps
  // the subtraction from wrapping.
  return count - 2;
}

int ProcReader::ListPids(std::vector<uint32_t>& pids) {
  pids.clear();
  if (int err = Open()) return err;
  // Rewinds the held descriptor so every listing starts at the first entry.
  if (::lseek(dirFd_, 0, SEEK_SET) < 0) return errno;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dirFd_, dents_.data(), dents_.size());
    if (got < 0) return errno;
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const char* rec = dents_.data() + at;
      uint16_t len = 0;
      std::memcpy(&len, rec + 16, sizeof len);
      if (len < kMinDirent) return EIO;
      // Moved forward before any continue below, so a skipped entry still advances to the next
      // record.
      at += len;
      const unsigned char type = static_cast<unsigned char>(rec[18]);
      const std::string_view name(rec + 19);
      uint64_t pid = 0;
      // Entries such as "self" are skipped by their first character before any parsing.
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      if (!parseUnsigned(name, pid) || pid > std::numeric_limits<uint32_t>::max()) continue;
      // Some filesystems report no type; fstatat then decides whether the entry is a directory.
      if (type == DT_UNKNOWN) {
        struct ::stat st;
        if (::fstatat(dirFd_, rec + 19, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
      } else if (type != DT_DIR) {
        continue;
      }
      pids.push_back(static_cast<uint32_t>(pid));
    }
  }
  // Directory order is not numeric, so the result is sorted.
  std::sort(pids.begin(), pids.end());
  return 0;
}

}  // namespace hb::process
