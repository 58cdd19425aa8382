// MD5 digests, used for stable identifiers and deterministic spreading of
// work over time; not for anything that needs collision resistance.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace hb::common {

// The 16-byte MD5 digest of bytes.
std::array<uint8_t, 16> Md5(std::string_view bytes);

}  // namespace hb::common
