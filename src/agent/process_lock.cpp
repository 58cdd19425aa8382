#include "agent/process_lock.hpp"

#include "log/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace hb::agent {

bool IsSupervisorChild() {
  const char* v = std::getenv("__HB_SUPERVISOR");
  bool child = v != nullptr && *v != '\0';
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild %v", child); });
  return child;
}

Error LockFile_NoBlock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Error::FromErrno("flock", errno);
  return {};
}

namespace {

// mkdir -p with the given mode for the directories it creates; existing ones
// are left as they are.
std::error_code MakeDirectories(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto err = MakeDirectories(dir.parent_path(), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno != EEXIST) return {errno, std::generic_category()};
    // Something that is not a directory may stand where one should be.
    if (!std::filesystem::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

}  // namespace

Error LockProcess(const std::string& dir, const std::string& name) {
  if (auto ec = MakeDirectories(dir, 0755)) {
    log::Fatalf("error creating locking directory (%s): %s", dir, ec.message());
  }
  std::string path = (std::filesystem::path(dir) / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  // The descriptor stays open for the life of the process: closing it would
  // drop the lock.
  return LockFile_NoBlock(fd);
}

}  // namespace hb::agent
