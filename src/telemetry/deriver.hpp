// Deriver: per-second rate from successive readings of a growing counter.
#pragma once

#include "telemetry/ts.hpp"

namespace hb {

struct DeriverPrivate {
  double PrevVal = 0;  // the previous reading
  Ts PrevTs;           // its time; 0 means no reading yet
};

class Deriver {
 public:
  // The rate since the previous reading, then remembers this one. 0 for the
  // first reading, a time that did not advance, or a counter that went
  // backwards (e.g. after a reset).
  double Add(double value, Ts ts);
  // The rate Add would return, without remembering the reading.
  double Derivative(double value, Ts ts) const;
  // Moves the time of the previous reading to ts, keeping its value.
  void Advance(Ts ts) { private_.PrevTs = ts; }
  Ts CurrentTs() const { return private_.PrevTs; }

 private:
  DeriverPrivate private_;
};

}  // namespace hb
