// Small text helpers shared by the networking code.
#pragma once

#include <string>
#include <string_view>

namespace hb::net {

// Lower case for ASCII letters only: URL schemes, host names, header values.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace hb::net
