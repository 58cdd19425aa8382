#include "aggregator/pacer.hpp"

#include <algorithm>

namespace hb::aggregator {

void pacer::Arrive(Sample s, std::chrono::system_clock::time_point now, std::vector<Sample>& out) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  const auto second = duration_cast<seconds>(since);
  const auto into = duration_cast<nanoseconds>(since - second);
  if (s.Timestamp < Ts(static_cast<uint32_t>(second.count()))) {
    out.push_back(std::move(s));
  } else if (into < kWindow) {
    arrived_ += static_cast<int64_t>(s.GetNumMetrics());
    pending_.push_back(std::move(s));
  } else {
    release(true, {}, out);
    if (arrived_ != 0) {
      average_ = (static_cast<double>(arrived_) + 14 * average_) / 15;
      arrived_ = 0;
    }
    out.push_back(std::move(s));
  }
}

void pacer::Tick(std::chrono::nanoseconds intoSecond, std::vector<Sample>& out) {
  if (intoSecond > kStep) release(intoSecond > kWindow, intoSecond - kStep, out);
}

void pacer::release(bool flush, std::chrono::nanoseconds elapsed, std::vector<Sample>& out) {
  if (pending_.empty()) return;
  if (flush) {
    for (auto& s : pending_) out.push_back(std::move(s));
    pending_.clear();
    sent_ = 0;
    return;
  }
  // The share of the second's average due by now, less what went already,
  // but never more than about 6 % of the average in one step.
  const auto target = static_cast<int64_t>(static_cast<double>(elapsed.count()) /
                                               static_cast<double>(kWindow.count()) * average_ -
                                           static_cast<double>(sent_));
  const int64_t cap = (static_cast<int64_t>(3 * average_) + 25) / 50;
  const int64_t limit = sent_ + std::min(target, cap);
  do {
    sent_ += static_cast<int64_t>(pending_.front().GetNumMetrics());
    out.push_back(std::move(pending_.front()));
    pending_.pop_front();
  } while (sent_ < limit && !pending_.empty());
  // A list that ran empty starts the count afresh, as a flushed one does;
  // otherwise the next second would see this second's metrics as already sent
  // and trickle one sample per step.
  if (pending_.empty()) sent_ = 0;
}

}  // namespace hb::aggregator
