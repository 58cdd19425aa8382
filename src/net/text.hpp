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

// A character of an HTTP token (RFC 9110 section 5.6.2): what method and
// header names are made of.
inline bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace hb::net
