// gzip in memory, for request bodies and compressed responses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace hb::common {

// One gzip member holding `data`; level -1 is zlib's default.
std::pair<std::string, Error> Gzip(std::string_view data, int level = -1);

// Decodes gzip (one member or several in a row). Output beyond `limit` bytes
// is an error rather than a reason to keep allocating.
std::pair<std::string, Error> Gunzip(std::string_view data, std::size_t limit);

}  // namespace hb::common
