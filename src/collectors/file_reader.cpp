/*
 * Reads a whole file into the reader's own buffer with plain POSIX calls, doubling the buffer
 * whenever a read fills it.
 */
#include "collectors/file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hb::collectors {

hb::Error FileReader::Read(const std::string& path, std::string_view& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hb::Error::FromErrno("open " + path, errno);
  std::size_t used = 0;
  hb::Error err;
  for (;;) {
    // /proc files have no size until read: grow while reads fill the buffer.
    if (used == buf_.size()) buf_.resize(buf_.size() * 2);
    const ssize_t n = ::read(fd, buf_.data() + used, buf_.size() - used);
    // Interrupted reads are retried. On any other failure, content still views the bytes read
    // before it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = hb::Error::FromErrno("read " + path, errno);
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content = std::string_view(buf_.data(), used);
  return err;
}

}  // namespace hb::collectors
