// Binary frames of the aggregator protocol. Whatever decodes must encode
// back to frames that decode to the same observations.
#include "aggregator/wire.hpp"
#include "fuzz_target.hpp"

#include <cstdlib>
#include <cstring>

HB_FUZZ_TARGET(wire_frame) {
  std::vector<hb::Observation> decoded;
  hb::aggregator::decodeFrames(std::span<const uint8_t>(data, size), decoded);
  if (decoded.empty()) return 0;
  // A frame holds one host and time stamp: encode each observation alone.
  // One buffer for all runs: zeroing 64 KiB per observation cost more than
  // the decoding.
  static std::vector<uint8_t> buf(hb::aggregator::kMaxFrameLength);
  for (const hb::Observation& obs : decoded) {
    const hb::aggregator::Binbuf b = hb::aggregator::encodeObservationsBinbuf(std::span(&obs, 1), buf);
    if (b.k != 1) std::abort();
    std::vector<hb::Observation> again;
    const auto r = hb::aggregator::decodeFrames(b.frame, again);
    if (r.err || again.size() != 1 || again[0].Name != obs.Name || again[0].Host != obs.Host ||
        again[0].Timestamp != obs.Timestamp || again[0].Type != obs.Type ||
        std::memcmp(&again[0].Value, &obs.Value, sizeof obs.Value) != 0) {
      std::abort();
    }
  }
  return 0;
}
