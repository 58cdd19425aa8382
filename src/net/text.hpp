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

// The URL as error and log texts show it: the password of its user
// information replaced by "xxxxx" ("https://user:xxxxx@host/path"). A URL
// without a password, or text that is no absolute URL, stays as it is. Works
// on the text alone, so URLs that do not parse are masked too.
inline std::string RedactURL(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::string(url);
  for (char c : url.substr(0, schemeEnd)) {
    const bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '-' || c == '.';
    if (!schemeChar) return std::string(url);
  }
  const size_t start = schemeEnd + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  // The user information ends at the last "@" of the authority; its password
  // follows the first ":".
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace hb::net
