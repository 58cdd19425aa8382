// The aggregator's wire format: one text line per metric, or binary frames of
// metrics sharing one host ID and time stamp. Encoders for the agent, decoders
// for hb-sink and tests.
//
// Text line:   [<host> ]<name> <value> <type>
//              (the host and its space are left out when the host is 0)
// Binary frame, all integers unsigned big-endian:
//   u16 frame length (header included)  u16 record count
//   u64 host ID                         u32 time stamp (Unix seconds)
//   records: f64 value bits, u8 type letter, u8 name length n, n name bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "telemetry/sample.hpp"
#include "telemetry/ts.hpp"

namespace hb::aggregator {

inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::size_t kRecordOverhead = 10;  // value, type and name length
// The record's name length is one byte.
inline constexpr std::size_t kMaxNameLength = 255;
// Largest frame sent as one UDP datagram, and the mark at which a text
// datagram is sent (it may exceed it by the line that crossed it).
inline constexpr std::size_t kMaxDatagram = 508;
// Largest frame written to the Unix stream socket.
inline constexpr std::size_t kMaxStreamFrame = 7735;
// Largest frame the length field can describe.
inline constexpr std::size_t kMaxFrameLength = 65535;

// --- Text -----------------------------------------------------------------

// The value in fixed-point notation with the fewest digits that read back to
// the same double, no point for whole numbers: 0.1 -> "0.1", 1e21 ->
// "1000000000000000000000", 1.5e-7 -> "0.00000015", -0 -> "-0". Not-a-number
// is "NaN", infinities "+Inf" and "-Inf".
std::string formatValue(double v);
void appendValue(std::string& buf, double v);

// Appends the text line of obs, without line feed, and returns buf. Type "t"
// (nanoseconds) is written in microseconds with the suffix "us". Any type
// letter other than c, d, g, t is a programming error: std::logic_error
// "unimplemented type" followed by the letter.
std::string& encodeObservation(const Observation& obs, std::string& buf);

// Parses one text line (without line feed). The line carries no time stamp:
// ts is stored as the observation's. A "t" value is turned back into
// nanoseconds.
Error decodeTextLine(std::string_view line, Ts ts, Observation& out);

struct TextDecodeResult {
  std::size_t lines = 0;      // lines decoded into observations
  std::vector<Error> errors;  // one per line that did not parse
};

// Parses every line of a text datagram; empty lines (the closing line feed)
// are skipped. Good lines are appended to out whatever the bad ones.
TextDecodeResult decodeTextLines(std::string_view datagram, Ts ts, std::vector<Observation>& out);

// Whether a text datagram keeps the size rule: at most kMaxDatagram bytes
// before its last line (earlier lines with their line feeds).
bool textDatagramWithinBound(std::string_view datagram);

// --- Binary -----------------------------------------------------------------

struct Binbuf {
  std::size_t k = 0;               // observations in the frame
  std::span<const uint8_t> frame;  // the frame, inside the buffer; empty when k is 0
};

// Writes one frame of the leading observations into buf, whose size is the
// capacity m: as many as fit in m bytes. Host ID and time stamp are those of
// the first observation. When not even the first fits, k is 0 and nothing is
// written. A name longer than kMaxNameLength bytes cannot be described by the
// record's length byte: the frame ends before such an observation as if it
// did not fit, so callers must drop those names (see splitLongNames) or they
// get k = 0 for it.
Binbuf encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf);

// Size of the record of obs in a frame.
inline std::size_t recordSize(const Observation& obs) { return obs.Name.size() + kRecordOverhead; }

struct FrameDecodeResult {
  std::size_t length = 0;  // bytes of the frame; 0 when incomplete or bad
  Error err;               // the frame is malformed
};

// Decodes the frame at the start of data, appending its observations to out
// (nothing is appended for a bad frame). Incomplete data gives length 0 and
// no error. A frame whose length field is below the header size or above
// maxLength, whose records overrun it or stop short of it, whose record count
// does not match, or that carries an unknown type letter is malformed.
FrameDecodeResult decodeFrame(std::span<const uint8_t> data, std::vector<Observation>& out,
                              std::size_t maxLength = kMaxFrameLength);

struct FramesDecodeResult {
  std::size_t consumed = 0;  // bytes of the whole, good frames decoded
  std::size_t frames = 0;
  Error err;  // a malformed frame starts at data[consumed]
};

// Decodes frames back to back (a stream's bytes or a datagram) until the data
// ends, an incomplete frame remains (consumed < size, no error) or a
// malformed one is met.
FramesDecodeResult decodeFrames(std::span<const uint8_t> data, std::vector<Observation>& out,
                                std::size_t maxLength = kMaxFrameLength);

}  // namespace hb::aggregator
