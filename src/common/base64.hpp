// Base64 with the standard alphabet and padding (RFC 4648 section 4).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace hb::common {

std::string Base64Encode(std::string_view data);

// Line breaks in the text are skipped; anything else outside the alphabet,
// or a missing or misplaced "=", is an error naming the byte's offset.
std::pair<std::string, Error> Base64Decode(std::string_view text);

}  // namespace hb::common
