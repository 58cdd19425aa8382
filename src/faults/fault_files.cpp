/*
 * Carries out the fault-file calls on raw descriptors. Each directory call opens the directory
 * itself and reaches entries by name relative to that descriptor with the *at system calls, so a
 * name is resolved only inside it. Writes go through a temporary name and a rename. Reads check
 * the opened descriptor before trusting its size, and the listing stats each entry without
 * following links. Encode and Decode convert an api::Event to and from a fault file's text.
 */
#include "faults/fault_files.hpp"

#include "api/json.hpp"
#include "common/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

namespace hb::faults {

namespace {

// A plain name inside the directory: no separators, no way up or out.
Error checkName(const std::string& name) {
  // An embedded NUL would cut the name short when it reaches the system calls through c_str().
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Error("fault file name " + name + " is not a plain file name");
  }
  return Error();
}

std::pair<int, Error> openDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail unless dir names a directory.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {-1, Error::FromErrno("open " + dir, errno)};
  return {fd, Error()};
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::chrono::system_clock::time_point modifiedTime(const struct stat& st) {
  // Keeps the nanoseconds of the modification time, not just the seconds.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::pair<std::vector<FaultFileEntry>, Error> ListFaultFiles(const std::string& dir) {
  auto [fd, err] = openDir(dir);
  if (err) return {{}, err};
  // On success the DIR owns fd and closedir closes it; on failure fd is still ours, so it is
  // closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return {{}, Error::FromErrno("open " + dir, e)};
  }
  std::vector<FaultFileEntry> out;
  // readdir returns null both at the end and on error, and only errno, cleared beforehand, tells
  // the two apart.
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (!hasSuffix(name, kFaultFileSuffix)) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so a link to a regular file is not regular and is
    // skipped below.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(FaultFileEntry{name, modifiedTime(st)});
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return {{}, Error::FromErrno("read " + dir, readErr)};
  // readdir gives no order, so the result is sorted by name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return {std::move(out), Error()};
}

std::pair<std::string, Error> ReadFaultFile(const std::string& dir, const std::string& name, std::size_t maxSize) {
  if (auto err = checkName(name)) return {"", err};
  auto [dfd, err] = openDir(dir);
  if (err) return {"", err};
  Fd dirFd(dfd);
  const std::string what = dir + "/" + name;
  // Non-blocking, so that opening a FIFO never waits for a writer.
  Fd fd(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail when name is a symbolic link.
  if (fd.get() < 0) return {"", Error::FromErrno("open " + what, errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {"", Error::FromErrno("stat " + what, errno)};
  if (!S_ISREG(st.st_mode)) return {"", Error("read " + what + ": not a regular file")};
  const std::string tooLarge = "read " + what + ": larger than " + std::to_string(maxSize) + " bytes";
  // This is a cheap early refusal based on the stat; the read loop below still enforces the limit.
  if (static_cast<std::size_t>(st.st_size) > maxSize) return {"", Error(tooLarge)};
  // The file may grow after fstat: read one byte past the limit to notice.
  std::string content;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", Error::FromErrno("read " + what, errno)};
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
    // Example: with maxSize 65536, a file that has grown to 65537 bytes since the stat reaches
    // 65537 here and is refused rather than returned cut short.
    if (content.size() > maxSize) return {"", Error(tooLarge)};
  }
  return {std::move(content), Error()};
}

Error WriteFaultFile(const std::string& dir, const std::string& name, std::string_view content) {
  if (auto err = checkName(name)) return err;
  auto [dfd, err] = openDir(dir);
  if (err) return err;
  Fd dirFd(dfd);
  const std::string tmp = name + ".tmp";
  const std::string what = dir + "/" + tmp;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  // O_CREAT with O_EXCL fails with EEXIST on any existing name, a symbolic link included, instead
  // of opening it.
  int raw = ::openat(dirFd.get(), tmp.c_str(), kFlags, 0640);
  if (raw < 0 && errno == EEXIST) {
    // A leftover of an interrupted write, or something planted: unlink the
    // name itself (a link is removed, not followed) and create afresh.
    if (::unlinkat(dirFd.get(), tmp.c_str(), 0) != 0) return Error::FromErrno("remove " + what, errno);
    raw = ::openat(dirFd.get(), tmp.c_str(), kFlags, 0640);
  }
  if (raw < 0) return Error::FromErrno("create " + what, errno);
  Fd fd(raw);
  // Every failure after creation removes the temporary file, so no partial file is left behind.
  auto fail = [&](const std::string& op, int e) {
    ::unlinkat(dirFd.get(), tmp.c_str(), 0);
    return Error::FromErrno(op + " " + what, e);
  };
  // The mode is exact whatever the umask.
  if (::fchmod(fd.get(), 0640) != 0) return fail("chmod", errno);
  std::size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<std::size_t>(n);
  }
  // Close can report a write error late, so it is checked before the rename publishes the file.
  if (fd.Close() != 0) return fail("close", errno);
  // renameat replaces name in one step, so readers see either the old file or the whole new one.
  if (::renameat(dirFd.get(), tmp.c_str(), dirFd.get(), name.c_str()) != 0) return fail("rename", errno);
  return Error();
}

Error RemoveFaultFile(const std::string& dir, const std::string& name) {
  if (auto err = checkName(name)) return err;
  auto [dfd, err] = openDir(dir);
  if (err) return err;
  Fd dirFd(dfd);
  if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) return Error::FromErrno("remove " + dir + "/" + name, errno);
  return Error();
}

std::pair<std::string, Error> EncodeFaultFile(const api::Event& e) {
  // The record's JSON keys in the order of its fields; the JSON encoder
  // itself sorts keys.
  static constexpr std::array kOrder = {"start", "uuid",  "host",  "type",    "category", "group",
                                        "metric", "duration", "level", "score", "digest", "message",
                                        "meta",   "action", "alert", "internal", "resolved"};
  // The conversion to a JSON object decides which keys exist: keys missing from it are skipped,
  // and keys in it that are not in kOrder are left out.
  const api::json::Json j = e;
  std::string out = "{";
  for (const char* key : kOrder) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    auto [keyText, keyErr] = api::json::Marshal(api::json::Json(key));
    auto [valueText, valueErr] = api::json::Marshal(*it);
    if (keyErr) return {"", keyErr};
    if (valueErr) return {"", valueErr};
    // Anything beyond the opening brace means a member is already written, so a comma is needed.
    if (out.size() > 1) out += ',';
    out += keyText;
    out += ':';
    out += valueText;
  }
  out += "}\n";
  return {std::move(out), Error()};
}

std::pair<api::Event, Error> DecodeFaultFile(std::string_view text) {
  auto parsed = api::json::ParseOne(text);
  if (parsed.err) return {{}, parsed.err};
  // Input that ends before any value is an error rather than a default event.
  if (parsed.eof) return {{}, Error("unexpected end of JSON input")};
  try {
    // A JSON value of the wrong shape throws during conversion, and the exception becomes an
    // Error.
    return {parsed.value.get<api::Event>(), Error()};
  } catch (const std::exception& ex) {
    return {{}, Error(ex.what())};
  }
}

}  // namespace hb::faults
