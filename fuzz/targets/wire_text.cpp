// Text-line datagrams of the aggregator protocol. A decoded line of a
// counter, delta or gauge must encode back to a line that decodes to the
// same observation (time lines are scaled and may round).
#include "aggregator/wire.hpp"
#include "fuzz_target.hpp"

#include <cmath>
#include <cstdlib>

HB_FUZZ_TARGET(wire_text) {
  std::vector<hb::Observation> out;
  hb::aggregator::decodeTextLines(hb::fuzz::Text(data, size), hb::Ts{}, out);
  for (const hb::Observation& obs : out) {
    if (obs.Type == 't') continue;
    std::string line;
    hb::aggregator::encodeObservation(obs, line);
    hb::Observation again;
    if (hb::aggregator::decodeTextLine(line, hb::Ts{}, again)) std::abort();
    const bool sameValue = std::isnan(obs.Value) ? std::isnan(again.Value) : again.Value == obs.Value;
    if (again.Host != obs.Host || again.Name != obs.Name || again.Type != obs.Type || !sameValue) std::abort();
  }
  return 0;
}
