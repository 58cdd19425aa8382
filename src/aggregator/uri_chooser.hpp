// The choice of the aggregator URI at start-up, apart from the probing: the
// sender probes the URI this object names and tells it each failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hb::aggregator {

// How long the chooser keeps retrying the URIs before it gives up on one, and
// its pause between attempts.
inline constexpr std::chrono::nanoseconds kChooseWindow = std::chrono::seconds(4);
inline constexpr std::chrono::nanoseconds kChooseRetry = std::chrono::milliseconds(300);

// URIs are probed in order. Until kChooseWindow has passed since the start a
// failing URI is probed again after kChooseRetry; after that it is given up
// and each later URI gets one probe. The window counts from the start, not
// from a URI's first probe, so a host without its first choice settles on a
// later one a few seconds after start-up however many URIs are listed.
class UriChooser {
 public:
  using Clock = std::chrono::steady_clock;

  UriChooser(std::vector<std::string> uris, Clock::time_point start) : uris_(std::move(uris)), start_(start) {}

  // The URI to probe now; nothing once every URI was given up.
  std::optional<std::string> Current() const {
    if (next_ >= uris_.size()) return std::nullopt;
    return uris_[next_];
  }

  // After a failed probe of Current() at `now`: the pause before probing it
  // again, or nothing when it is given up (Current() then names the next).
  std::optional<std::chrono::nanoseconds> Failed(Clock::time_point now) {
    if (now - start_ < kChooseWindow) return kChooseRetry;
    ++next_;
    return std::nullopt;
  }

 private:
  std::vector<std::string> uris_;
  Clock::time_point start_;
  std::size_t next_ = 0;
};

}  // namespace hb::aggregator
