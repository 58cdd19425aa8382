/*
 * Keeps headers as an ordered list of name/value pairs, allowing duplicates, and every lookup
 * compares names case-insensitively. Set removes all earlier entries of a name before adding, Get
 * returns the first match's value or an empty string, and CanonicalHeaderKey reformats names for
 * display.
 */
#include <algorithm>
#include <cctype>

#include <boost/beast/core/string.hpp>

#include "net/http.hpp"
#include "net/text.hpp"

namespace hb::net::http {

std::string CanonicalHeaderKey(std::string_view name) {
  // Names with characters outside the token set are left as they are.
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // A letter is upper-cased only at the start or right after a hyphen, so "content-TYPE" becomes
    // "Content-Type".
    upper = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  all_.push_back(Header{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(all_, [&](const Header& h) { return boost::beast::iequals(h.name, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const Header& h : all_) {
    if (boost::beast::iequals(h.name, name)) return h.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(all_.begin(), all_.end(), [&](const Header& h) { return boost::beast::iequals(h.name, name); });
}

}  // namespace hb::net::http
