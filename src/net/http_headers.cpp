#include <algorithm>
#include <cctype>

#include "net/http.hpp"

namespace hb::net::http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // Names with characters outside the token set are left as they are.
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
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
  std::erase_if(all_, [&](const Header& h) { return sameName(h.name, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const Header& h : all_) {
    if (sameName(h.name, name)) return h.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(all_.begin(), all_.end(), [&](const Header& h) { return sameName(h.name, name); });
}

}  // namespace hb::net::http
