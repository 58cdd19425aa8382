/*
 * Both scrubbers run one loop that lower-cases A-Z, keeps the allowed bytes and folds each run of
 * other bytes into one "_"; they differ only in whether "." is kept.
 */
#include "telemetry/scrub.hpp"

namespace hb {

namespace {

std::string scrub(std::string_view in, bool keepDots) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || (keepDots && c == '.')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace

std::string ScrubMetricName(std::string_view name) { return scrub(name, true); }

std::string ScrubMetricNameComponent(std::string_view part) { return scrub(part, false); }

}  // namespace hb
