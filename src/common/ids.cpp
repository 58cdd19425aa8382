/*
 * Derives identifiers: a stable 64-bit number from the first eight bytes of a text's MD5 digest,
 * and random hexadecimal strings read from getrandom.
 */
#include "common/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "common/md5.hpp"

namespace hb::common {

uint64_t IDFromString(std::string_view text) {
  const auto digest = Md5(text);
  uint64_t id = 0;
  // Big-endian: digest byte 0 ends up in the top eight bits.
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

namespace {

// Fills as much of buf as the kernel gives; the rest keeps its zeros.
void fillRandom(std::vector<unsigned char>& buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      // A call cut short by a signal is retried; any other failure leaves the rest of the bytes
      // zero.
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string Rand(std::optional<size_t> size) {
  std::vector<unsigned char> bytes(size.value_or(16), 0);
  fillRandom(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Each byte becomes two hex digits, high nibble first, so 0x3c gives "3c".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace hb::common
