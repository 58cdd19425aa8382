#include "collectors/collector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.hpp"

namespace hb::collectors {

namespace {

// Reads the whole file; the size of /proc files is not known in advance.
hb::Error readWhole(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hb::Error::FromErrno("open " + path, errno);
  char chunk[4096];
  hb::Error err;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = hb::Error::FromErrno("read " + path, errno);
      break;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

}  // namespace

bool validStatFile(std::string_view name, const std::string& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    hb::log::Printf("%s: %s does not exist; exiting", name, path);
    return false;
  }
  std::string content;
  if (hb::Error err = readWhole(path, content)) {
    hb::log::Printf("%s: cannot read %s; exiting: %v", name, path, err);
    return false;
  }
  if (content.empty()) {
    hb::log::Printf("%s: %s is empty; exiting", name, path);
    return false;
  }
  return true;
}

FileCollector::FileCollector(std::string path, std::size_t bufferSize, std::string openPrefix,
                             std::string parsePrefix, const ExpLogFunc& log)
    : path_(std::move(path)),
      reader_(bufferSize),
      openLog_(NewExpLogger(std::move(openPrefix), kMaxFailCount, log)),
      parseLog_(NewExpLogger(std::move(parsePrefix), kMaxFailCount, log)) {}

int FileCollector::open(Time t) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    openLog_->VerifyNoError(t, hb::Error::FromErrno("open " + path_, errno));
    return -1;
  }
  openLog_->Reset();
  reader_.Reset(fd);
  return fd;
}

void FileCollector::close(int fd) { ::close(fd); }

}  // namespace hb::collectors
