#include "common/md5.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace hb::common {

std::array<uint8_t, 16> Md5(std::string_view bytes) {
  std::array<uint8_t, 16> digest{};
  unsigned int len = 0;
  // EVP_Digest only fails when OpenSSL cannot provide MD5 at all (e.g. a
  // FIPS-only provider), which is a broken installation, not a runtime input.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != digest.size()) {
    throw std::runtime_error("MD5 digest unavailable from OpenSSL");
  }
  return digest;
}

}  // namespace hb::common
