/*
 * Converts observations to and from the aggregator's two wire forms: text lines of "[host] name
 * value type" and binary frames. A binary frame has a big-endian header (total length at offset 0,
 * record count at 2, host at 4, timestamp at 12), then one record per observation: the value's
 * 64-bit pattern, a type byte, a name-length byte and the name. Encoders append to buffers the
 * caller owns. Decoders append to out only after a whole line or frame has parsed, so a rejected
 * frame leaves out unchanged.
 */
#include "aggregator/wire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "common/text.hpp"
#include "log/format.hpp"

namespace hb::aggregator {
namespace {

bool knownType(uint8_t t) {
  return t == kCountType || t == kCumulativeType || t == kGaugeType || t == kDurationType;
}

// Most significant byte first, so 0x1234 is written as 0x12 then 0x34; putU32 and putU64 get the
// same order by filling from the last byte while shifting v right.
void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void putU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Reads n bytes most significant first; n may be at most 8.
uint64_t getBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The type letter as text, as a rune would print: bytes above 0x7f become
// their two-byte UTF-8 form.
std::string letterText(uint8_t t) {
  std::string s;
  text::AppendRune(s, t);
  return s;
}

}  // namespace

void appendValue(std::string& buf, double v) { text::AppendFloat(buf, v, text::FloatLayout::Fixed); }

std::string formatValue(double v) {
  std::string s;
  appendValue(s, v);
  return s;
}

std::string& encodeObservation(const Observation& obs, std::string& buf) {
  // An unknown type throws rather than writing a line that decodeTextLine would reject.
  if (!knownType(obs.Type)) throw std::logic_error("unimplemented type" + letterText(obs.Type));
  // A zero host is left out, so the line has three fields and decodes with the default Host.
  if (obs.Host != 0) {
    std::array<char, 24> host;
    auto r = std::to_chars(host.data(), host.data() + host.size(), obs.Host);
    buf.append(host.data(), r.ptr);
    buf.push_back(' ');
  }
  buf += obs.Name;
  buf.push_back(' ');
  // Durations go out in microseconds with a "us" suffix. A Value of 2500 is written as 2.5 and
  // multiplied back to 2500 on decoding.
  if (obs.Type == kDurationType) {
    appendValue(buf, obs.Value / 1000);
    buf += "us";
  } else {
    appendValue(buf, obs.Value);
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(obs.Type));
  return buf;
}

Error decodeTextLine(std::string_view line, Ts ts, Observation& out) {
  std::array<std::string_view, 4> f;
  std::size_t n = 0;
  text::Pieces pieces(line, ' ');
  for (std::string_view piece; pieces.Next(piece);) {
    // A fifth field is refused before it is stored, so f never overflows.
    if (n == f.size()) return Error("too many fields in line " + log::Sprintf("%q", line));
    f[n++] = piece;
  }
  if (n < 3) return Error("too few fields in line " + log::Sprintf("%q", line));
  Observation o;
  o.Timestamp = ts;
  std::size_t i = 0;
  // Four fields mean a leading host, which must be a whole unsigned decimal with nothing left
  // over.
  if (n == 4) {
    const auto h = f[i++];
    auto r = std::from_chars(h.data(), h.data() + h.size(), o.Host);
    if (h.empty() || r.ec != std::errc() || r.ptr != h.data() + h.size()) {
      return Error("bad host ID in line " + log::Sprintf("%q", line));
    }
  }
  o.Name = std::string(f[i++]);
  if (o.Name.empty()) return Error("empty metric name in line " + log::Sprintf("%q", line));
  std::string_view value = f[i++];
  const std::string_view type = f[i];
  if (type.size() != 1 || !knownType(static_cast<uint8_t>(type[0]))) {
    return Error("bad type in line " + log::Sprintf("%q", line));
  }
  o.Type = static_cast<uint8_t>(type[0]);
  if (o.Type == kDurationType) {
    if (!value.ends_with("us")) return Error("duration without \"us\" in line " + log::Sprintf("%q", line));
    value.remove_suffix(2);
  }
  // The three special spellings are matched exactly because the plain check below allows no
  // letters except e and E.
  if (value == "NaN") {
    o.Value = std::numeric_limits<double>::quiet_NaN();
  } else if (value == "+Inf") {
    o.Value = std::numeric_limits<double>::infinity();
  } else if (value == "-Inf") {
    o.Value = -std::numeric_limits<double>::infinity();
  } else {
    // Only plain decimal numbers: no "inf", "nan" or hexadecimal forms.
    const bool plain = !value.empty() && value.find_first_not_of("-0123456789.eE+") == std::string_view::npos;
    auto r = std::from_chars(value.data(), value.data() + value.size(), o.Value);
    if (!plain || r.ec != std::errc() || r.ptr != value.data() + value.size()) {
      return Error("bad value in line " + log::Sprintf("%q", line));
    }
  }
  if (o.Type == kDurationType) o.Value *= 1000;
  out = std::move(o);
  return {};
}

TextDecodeResult decodeTextLines(std::string_view datagram, Ts ts, std::vector<Observation>& out) {
  TextDecodeResult res;
  text::Pieces lines(datagram, '\n');
  for (std::string_view line; lines.Next(line);) {
    // Empty lines, such as the one after a trailing newline, are skipped. A bad line is recorded
    // and the following lines are still decoded.
    if (line.empty()) continue;
    Observation o;
    if (auto err = decodeTextLine(line, ts, o)) {
      res.errors.push_back(std::move(err));
      continue;
    }
    out.push_back(std::move(o));
    ++res.lines;
  }
  return res;
}

bool textDatagramWithinBound(std::string_view datagram) {
  // A datagram passes when its last line starts no later than kMaxDatagram. This matches the text
  // loop, which writes as soon as its buffer reaches kMaxDatagram, so only the final observation
  // can run past the bound.
  if (datagram.ends_with('\n')) datagram.remove_suffix(1);
  const auto nl = datagram.rfind('\n');
  return nl == std::string_view::npos || nl + 1 <= kMaxDatagram;
}

Binbuf encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf) {
  const std::size_t m = std::min(buf.size(), kMaxFrameLength);
  std::size_t total = kFrameHeaderSize;
  std::size_t k = 0;
  for (const auto& o : obs) {
    // Stops at the first observation that does not fit or whose name is too long. k counts the
    // prefix taken, and the caller encodes the rest in later frames.
    if (o.Name.size() > kMaxNameLength || total + recordSize(o) > m) break;
    total += recordSize(o);
    ++k;
  }
  // Returns nothing when even the first observation does not fit; the senders treat this as an
  // error.
  if (k == 0) return {};
  uint8_t* p = buf.data();
  putU16(p, static_cast<uint16_t>(total));
  putU16(p + 2, static_cast<uint16_t>(k));
  // Host and timestamp come from obs[0] alone and are shared by every record in the frame.
  putU64(p + 4, obs[0].Host);
  putU32(p + 12, obs[0].Timestamp.value);
  p += kFrameHeaderSize;
  for (std::size_t i = 0; i < k; ++i) {
    const auto& o = obs[i];
    putU64(p, std::bit_cast<uint64_t>(o.Value));
    p[8] = o.Type;
    p[9] = static_cast<uint8_t>(o.Name.size());
    std::copy(o.Name.begin(), o.Name.end(), p + kRecordOverhead);
    p += recordSize(o);
  }
  return {k, buf.first(total)};
}

FrameDecodeResult decodeFrame(std::span<const uint8_t> data, std::vector<Observation>& out,
                              std::size_t maxLength) {
  // A length of 0 with no error means more bytes are needed.
  if (data.size() < 2) return {};
  const std::size_t length = getBE(data.data(), 2);
  // The length is checked before waiting for the rest of the frame, so a corrupt length fails at
  // once instead of stalling the stream.
  if (length < kFrameHeaderSize || length > maxLength) {
    return {0, Error(log::Sprintf("bad frame length %d", length))};
  }
  if (data.size() < length) return {};
  const uint8_t* p = data.data();
  const std::size_t count = getBE(p + 2, 2);
  const uint64_t host = getBE(p + 4, 8);
  const Ts ts(static_cast<uint32_t>(getBE(p + 12, 4)));
  std::vector<Observation> obs;
  // The reservation is bounded by what length can hold, so a bogus count cannot force a huge
  // allocation.
  obs.reserve(std::min(count, (length - kFrameHeaderSize) / kRecordOverhead));
  std::size_t pos = kFrameHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    // Both the record's fixed part and its name must end within the frame.
    if (pos + kRecordOverhead > length || pos + kRecordOverhead + p[pos + 9] > length) {
      return {0, Error(log::Sprintf("record %d of %d overruns the frame of %d bytes", i + 1, count, length))};
    }
    Observation o;
    o.Host = host;
    o.Timestamp = ts;
    o.Value = std::bit_cast<double>(getBE(p + pos, 8));
    o.Type = p[pos + 8];
    if (!knownType(o.Type)) {
      return {0, Error(log::Sprintf("record %d of %d has unknown type byte %d", i + 1, count, o.Type))};
    }
    const std::size_t n = p[pos + 9];
    o.Name.assign(reinterpret_cast<const char*>(p + pos + kRecordOverhead), n);
    pos += kRecordOverhead + n;
    obs.push_back(std::move(o));
  }
  if (pos != length) {
    return {0, Error(log::Sprintf("frame of %d bytes has %d bytes after its %d records", length,
                                  length - pos, count))};
  }
  out.insert(out.end(), std::make_move_iterator(obs.begin()), std::make_move_iterator(obs.end()));
  return {length, {}};
}

FramesDecodeResult decodeFrames(std::span<const uint8_t> data, std::vector<Observation>& out,
                                std::size_t maxLength) {
  FramesDecodeResult res;
  // Decodes frames one after another until an error or an incomplete frame. For 30 bytes holding a
  // 20-byte frame and the start of the next, consumed is 20 and frames is 1; the caller keeps the
  // last 10 bytes for its next read.
  while (res.consumed < data.size()) {
    auto f = decodeFrame(data.subspan(res.consumed), out, maxLength);
    if (f.err) {
      res.err = std::move(f.err);
      break;
    }
    if (f.length == 0) break;
    res.consumed += f.length;
    ++res.frames;
  }
  return res;
}

}  // namespace hb::aggregator
