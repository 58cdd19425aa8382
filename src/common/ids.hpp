// Identifiers: random ones for events, stable 64-bit ones for texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hb::common {

// The first 8 bytes of the MD5 digest of text, read big-endian. Stable across
// runs and hosts, so it can derive schedules from names.
uint64_t IDFromString(std::string_view text);

// size bytes (16 when not given) from the system's cryptographic random source
// as 2*size lower-case hexadecimal characters. A failing source is ignored:
// the bytes it could not fill stay zero.
std::string Rand(std::optional<size_t> size = {});

}  // namespace hb::common
