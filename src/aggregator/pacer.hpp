// Pacing of the binary UDP loop: samples of the current second are held back
// and released over the first 725 milliseconds of the second, in steps of 29
// milliseconds, so the aggregator does not get a whole second's traffic in
// one burst. Pure bookkeeping; the loop does the clock, timers and sending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "telemetry/sample.hpp"

namespace hb::aggregator {

class pacer {
 public:
  static constexpr std::chrono::nanoseconds kWindow = std::chrono::milliseconds(725);
  static constexpr std::chrono::nanoseconds kStep = std::chrono::milliseconds(29);

  // A sample arrived at now (wall clock). Appends to out, oldest first, what
  // is to be sent right away: a sample of an earlier second at once; within
  // the window nothing (it is held back); after the window everything held
  // back and then this sample.
  void Arrive(Sample s, std::chrono::system_clock::time_point now, std::vector<Sample>& out);

  // A pacing step at intoSecond past the current whole second: releases held
  // samples in proportion to the time passed, everything after the window.
  void Tick(std::chrono::nanoseconds intoSecond, std::vector<Sample>& out);

  // Releases everything held back.
  void Flush(std::vector<Sample>& out) { release(true, {}, out); }

  double Average() const { return average_; }
  std::size_t Pending() const { return pending_.size(); }

 private:
  void release(bool flush, std::chrono::nanoseconds elapsed, std::vector<Sample>& out);

  std::deque<Sample> pending_;  // oldest first
  double average_ = 100;        // smoothed metrics per second
  int64_t arrived_ = 0;         // metrics held back since the average was updated
  int64_t sent_ = 0;            // metrics released since the held list was last empty
};

}  // namespace hb::aggregator
