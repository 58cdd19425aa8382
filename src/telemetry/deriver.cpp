/*
 * Computes rates from the previous reading. Add gets its rate through Derivative first, then
 * stores the new reading in its place.
 */
#include "telemetry/deriver.hpp"

namespace hb {

double Deriver::Derivative(double value, Ts ts) const {
  const DeriverPrivate& p = private_;
  if (p.PrevTs.value == 0 || !(p.PrevTs < ts) || !(value >= p.PrevVal)) return 0;
  // For example, 100 at ts 10 then 130 at ts 13 gives 30 / 3 = 10.
  return (value - p.PrevVal) / static_cast<double>(ts.value - p.PrevTs.value);
}

double Deriver::Add(double value, Ts ts) {
  const double rate = Derivative(value, ts);
  private_.PrevVal = value;
  private_.PrevTs = ts;
  return rate;
}

}  // namespace hb
