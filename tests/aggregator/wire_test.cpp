#include "aggregator/wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace hb::aggregator {
namespace {

using ::testing::ElementsAreArray;

std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

Observation Obs(uint64_t host, std::string name, double value, uint8_t type, uint32_t ts = 1000000000) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Timestamp = Ts(ts);
  return o;
}

// --- Value text ---------------------------------------------------------------

TEST(ValueText, FixedPointWithTheFewestDigitsThatReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {100, "100"},
      {1234, "1234"},
      {123456, "123456"},
      {-1.25, "-1.25"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // shortest digits, then zeros
      {1e-7, "0.0000001"},
      {1.5e-7, "0.00000015"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740992.0, "9007199254740992"},
      {1000000000000000.5, "1000000000000000.5"},
      {0.000123, "0.000123"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.v), c.text) << "value " << c.v;

  EXPECT_EQ(formatValue(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(formatValue(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

TEST(ValueText, ReadsBackToTheSameDouble) {
  std::mt19937_64 rng(42);
  int checked = 0;
  while (checked < 20000) {
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    const auto text = formatValue(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << text;
    ++checked;
  }
}

// --- Text lines ---------------------------------------------------------------

TEST(TextLine, HostNameValueType) {
  std::string buf;
  EXPECT_EQ(encodeObservation(Obs(42, "os.cpu.total_us", 123456, 'd'), buf), "42 os.cpu.total_us 123456 d");
  buf.clear();
  EXPECT_EQ(encodeObservation(Obs(0, "os.cpu.total_us", 123456, 'd'), buf), "os.cpu.total_us 123456 d");
  buf = "x\n";  // appends
  EXPECT_EQ(encodeObservation(Obs(7, "a.b", 0.1, 'g'), buf), "x\n7 a.b 0.1 g");
  buf.clear();
  EXPECT_EQ(encodeObservation(Obs(0, "n", 3, 'c'), buf), "n 3 c");
  buf.clear();
  EXPECT_EQ(encodeObservation(Obs(18446744073709551615ULL, "n", -0.0, 'g'), buf), "18446744073709551615 n -0 g");
}

TEST(TextLine, DurationsAreWrittenInMicroseconds) {
  std::string buf;
  EXPECT_EQ(encodeObservation(Obs(0, "d", 2500, 't'), buf), "d 2.5us t");
  buf.clear();
  EXPECT_EQ(encodeObservation(Obs(0, "d", 1000, 't'), buf), "d 1us t");
  buf.clear();
  EXPECT_EQ(encodeObservation(Obs(0, "d", 1, 't'), buf), "d 0.001us t");
  buf.clear();
  EXPECT_EQ(encodeObservation(Obs(0, "d", std::numeric_limits<double>::quiet_NaN(), 't'), buf), "d NaNus t");
}

TEST(TextLine, UnknownTypeIsAProgrammingError) {
  std::string buf;
  try {
    encodeObservation(Obs(1, "x", 1, 'x'), buf);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unimplemented typex");
  }
  EXPECT_THROW(encodeObservation(Obs(1, "x", 1, 0), buf), std::logic_error);
}

TEST(TextLine, DecodesWhatItEncodes) {
  const std::vector<Observation> in = {
      Obs(42, "os.cpu.total_us", 123456, 'd'), Obs(0, "a", 0.1, 'g'), Obs(9, "c.count", 3, 'c'),
      Obs(1, "dur", 2500, 't'), Obs(1, "inf", std::numeric_limits<double>::infinity(), 'g'),
      Obs(1, "minf", -std::numeric_limits<double>::infinity(), 'g'), Obs(1, "big", 1e21, 'g'),
      Obs(1, "tiny", 1.5e-7, 'g')};
  std::string datagram;
  for (const auto& o : in) {
    encodeObservation(o, datagram);
    datagram += '\n';
  }
  std::vector<Observation> out;
  auto r = decodeTextLines(datagram, Ts(1000000000), out);
  EXPECT_TRUE(r.errors.empty());
  ASSERT_EQ(r.lines, in.size());
  EXPECT_EQ(out, in);

  Observation nan;
  ASSERT_FALSE(decodeTextLine("5 n NaN g", Ts(7), nan));
  EXPECT_TRUE(std::isnan(nan.Value));
  EXPECT_EQ(nan.Host, 5u);
  EXPECT_EQ(nan.Timestamp, Ts(7));
}

TEST(TextLine, GarbageLinesAreReportedOneByOne) {
  const char* bad[] = {"a b",        "a 1 q",   "x y 1 g",   "a abc g",  "a 1 t",   "1 2 3 4 5",
                       "a inf g",    "a 1 gg",  " a 1 g",    "a  1 g",   "a 0x1p3 g", "-1 a 1 g",
                       "a 1us g",    "a 1 "};
  for (const char* line : bad) {
    Observation o;
    EXPECT_TRUE(decodeTextLine(line, Ts(1), o)) << line;
  }
  std::vector<Observation> out;
  auto r = decodeTextLines("a 1 g\nnonsense\n\nb 2 c\n7 x\n", Ts(1), out);
  EXPECT_EQ(r.lines, 2u);
  EXPECT_EQ(r.errors.size(), 2u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Name, "b");
}

TEST(TextLine, DatagramBound) {
  const std::string line100(99, 'x');
  EXPECT_TRUE(textDatagramWithinBound(std::string(2000, 'x')));  // one line, whatever its size
  // 5 earlier lines of 100 bytes with their line feeds: 500.
  std::string d;
  for (int i = 0; i < 5; ++i) d += line100 + "\n";
  EXPECT_TRUE(textDatagramWithinBound(d + std::string(300, 'y')));
  EXPECT_TRUE(textDatagramWithinBound(d + std::string(300, 'y') + "\n"));
  // 508 bytes before the last line: the most there can be (a line ending
  // at 507 bytes gets its line feed, then the next line is added).
  d += std::string(7, 'z') + "\n";
  EXPECT_EQ(d.size(), 508u);
  EXPECT_TRUE(textDatagramWithinBound(d + "last"));
  EXPECT_FALSE(textDatagramWithinBound(d + "one\nmore"));
}

// --- Binary frames ------------------------------------------------------------

TEST(BinaryFrame, OneObservationByteForByte) {
  std::array<uint8_t, 508> buf{};
  const std::vector<Observation> obs = {Obs(1, "a", 1.0, 'g', 1000000000)};
  auto [k, frame] = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(k, 1u);
  const std::vector<uint8_t> want = {0x00, 0x1B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x01, 0x3B, 0x9A, 0xCA, 0x00, 0x3F, 0xF0,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67, 0x01, 0x61};
  EXPECT_THAT(Bytes(frame), ElementsAreArray(want));
  EXPECT_EQ(frame.data(), buf.data());  // written into the caller's storage
}

TEST(BinaryFrame, SeveralRecordsTakeHostAndTimeOfTheFirst) {
  std::array<uint8_t, 7735> buf{};
  const std::vector<Observation> obs = {Obs(0x0102030405060708ULL, "os.x", -2.5, 'd', 0xA0B0C0D0),
                                        Obs(99, "yz", 0.0, 'c', 5),
                                        Obs(99, "t", 100, 't', 5)};
  auto [k, frame] = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(k, 3u);
  const std::vector<uint8_t> want = {
      0x00, 0x35, 0x00, 0x03,                          // length 53, 3 records
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
      0xA0, 0xB0, 0xC0, 0xD0,                          // time stamp
      0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // -2.5
      0x64, 0x04, 'o',  's',  '.',  'x',               // "d", 4, name
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0
      0x63, 0x02, 'y',  'z',                           // "c", 2, name
      0x40, 0x59, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 100
      0x74, 0x01, 't'};                                // "t", 1, name
  EXPECT_THAT(Bytes(frame), ElementsAreArray(want));
}

TEST(BinaryFrame, SpecialValuesKeepTheirBits) {
  std::array<uint8_t, 100> buf{};
  const std::vector<Observation> obs = {Obs(0, "n", std::numeric_limits<double>::infinity(), 'g', 0),
                                        Obs(0, "m", -0.0, 'g', 0)};
  auto [k, frame] = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(k, 2u);
  const std::vector<uint8_t> inf(frame.begin() + 16, frame.begin() + 24);
  EXPECT_THAT(inf, ElementsAreArray({0x7F, 0xF0, 0, 0, 0, 0, 0, 0}));
  const std::vector<uint8_t> negZero(frame.begin() + 27, frame.begin() + 35);
  EXPECT_THAT(negZero, ElementsAreArray({0x80, 0, 0, 0, 0, 0, 0, 0}));
}

std::vector<Observation> Named(int n, std::size_t nameLen) {
  std::vector<Observation> v;
  for (int i = 0; i < n; ++i) {
    std::string name(nameLen, 'a' + (i % 26));
    v.push_back(Obs(3, name, i, 'g'));
  }
  return v;
}

TEST(BinaryFrame, CapacityRule) {
  const auto obs = Named(40, 20);  // records of 30 bytes
  std::vector<uint8_t> buf(508);
  auto r = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.k, 16u);  // 16 + 16 * 30 = 496; a 17th would make 526
  EXPECT_EQ(r.frame.size(), 496u);

  buf.resize(496);  // exactly full
  EXPECT_EQ(encodeObservationsBinbuf(obs, buf).k, 16u);
  buf.resize(495);
  EXPECT_EQ(encodeObservationsBinbuf(obs, buf).k, 15u);
  buf.resize(526);
  EXPECT_EQ(encodeObservationsBinbuf(obs, buf).k, 17u);

  // Not even the first fits: nothing written.
  std::vector<uint8_t> tiny(45, 0xEE);
  r = encodeObservationsBinbuf(obs, tiny);
  EXPECT_EQ(r.k, 0u);
  EXPECT_TRUE(r.frame.empty());
  EXPECT_EQ(tiny, std::vector<uint8_t>(45, 0xEE));
  tiny.resize(46);
  EXPECT_EQ(encodeObservationsBinbuf(obs, tiny).k, 1u);

  EXPECT_EQ(encodeObservationsBinbuf({}, buf).k, 0u);
}

TEST(BinaryFrame, StreamFramesStayWithin7735Bytes) {
  const auto obs = Named(1000, 37);
  std::vector<uint8_t> buf(kMaxStreamFrame);
  std::span<const Observation> rest(obs);
  std::size_t frames = 0;
  while (!rest.empty()) {
    auto [k, frame] = encodeObservationsBinbuf(rest, buf);
    ASSERT_GT(k, 0u);
    EXPECT_LE(frame.size(), kMaxStreamFrame);
    // Full frames leave less room than one more record.
    if (k < rest.size()) {
      EXPECT_GT(frame.size() + recordSize(rest[k]), kMaxStreamFrame);
    }
    rest = rest.subspan(k);
    ++frames;
  }
  EXPECT_EQ(frames, 7u);  // 164 records of 47 bytes a frame
}

TEST(BinaryFrame, NamesLongerThan255BytesAreNeverCut) {
  std::array<uint8_t, 7735> buf{};
  auto obs = Named(3, 10);
  obs[1].Name = std::string(256, 'L');
  auto [k, frame] = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(k, 1u);  // the frame ends before the long name
  EXPECT_EQ(frame.size(), 36u);
  EXPECT_EQ(encodeObservationsBinbuf(std::span<const Observation>(obs).subspan(1), buf).k, 0u);

  obs[1].Name = std::string(255, 'L');  // the longest that fits the length byte
  auto r = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.k, 3u);
  EXPECT_EQ(r.frame[16 + 20 + 9], 0xFF);
}

// --- Decoding -----------------------------------------------------------------

TEST(DecodeFrames, RoundTripThroughAStream) {
  std::vector<Observation> in;
  for (int i = 0; i < 700; ++i) {
    in.push_back(Obs(77, "os.round.trip.metric" + std::to_string(i), i * 1.25 - 3, "cdgt"[i % 4], 1700000000));
  }
  in[5].Value = std::numeric_limits<double>::quiet_NaN();
  std::vector<uint8_t> stream;
  std::vector<uint8_t> buf(kMaxStreamFrame);
  std::span<const Observation> rest(in);
  std::size_t frames = 0;
  while (!rest.empty()) {
    auto [k, frame] = encodeObservationsBinbuf(rest, buf);
    stream.insert(stream.end(), frame.begin(), frame.end());
    rest = rest.subspan(k);
    ++frames;
  }
  std::vector<Observation> out;
  auto r = decodeFrames(stream, out, kMaxStreamFrame);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.consumed, stream.size());
  EXPECT_EQ(r.frames, frames);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_TRUE(std::isnan(out[5].Value));
  out[5].Value = in[5].Value = 0;
  EXPECT_EQ(out, in);

  // The same stream arriving in small pieces.
  std::vector<Observation> pieces;
  std::vector<uint8_t> pending;
  for (std::size_t i = 0; i < stream.size(); i += 97) {
    pending.insert(pending.end(), stream.begin() + i, stream.begin() + std::min(stream.size(), i + 97));
    auto p = decodeFrames(pending, pieces);
    ASSERT_FALSE(p.err);
    pending.erase(pending.begin(), pending.begin() + p.consumed);
  }
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(pieces.size(), in.size());
}

std::vector<uint8_t> OneFrame() {
  std::vector<uint8_t> buf(508);
  const std::vector<Observation> obs = {Obs(1, "ab", 1, 'g'), Obs(1, "cd", 2, 'd')};
  return Bytes(encodeObservationsBinbuf(obs, buf).frame);  // 16 + 12 + 12 = 40 bytes
}

TEST(DecodeFrames, IncompleteDataWaitsForMore) {
  const auto f = OneFrame();
  std::vector<Observation> out;
  for (std::size_t n = 0; n < f.size(); ++n) {
    auto r = decodeFrames(std::span<const uint8_t>(f).first(n), out);
    EXPECT_FALSE(r.err) << n;
    EXPECT_EQ(r.consumed, 0u);
  }
  EXPECT_TRUE(out.empty());
}

TEST(DecodeFrames, GarbageIsMalformed) {
  std::vector<Observation> out;
  auto bad = [&](std::vector<uint8_t> data, std::size_t max = kMaxFrameLength) {
    out.clear();
    auto r = decodeFrames(data, out, max);
    EXPECT_TRUE(out.empty());
    return r.err;
  };
  auto f = OneFrame();

  auto shortLen = f;
  shortLen[1] = 15;  // below the header size
  EXPECT_THAT(bad(shortLen).Text(), ::testing::HasSubstr("bad frame length 15"));

  EXPECT_TRUE(bad(f, 39));  // longer than allowed

  auto moreRecords = f;
  moreRecords[3] = 3;  // claims a third record
  EXPECT_THAT(bad(moreRecords).Text(), ::testing::HasSubstr("record 3 of 3 overruns"));

  auto fewerRecords = f;
  fewerRecords[3] = 1;  // bytes left after the records
  EXPECT_THAT(bad(fewerRecords).Text(), ::testing::HasSubstr("bytes after its 1 records"));

  auto longName = f;
  longName[16 + 9] = 200;  // name runs past the frame
  EXPECT_TRUE(bad(longName));

  auto badType = f;
  badType[16 + 8] = 'z';
  EXPECT_THAT(bad(badType).Text(), ::testing::HasSubstr("unknown type byte 122"));

  // Good frames before a bad one are decoded and counted.
  auto two = f;
  two.insert(two.end(), shortLen.begin(), shortLen.end());
  auto r = decodeFrames(two, out);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.consumed, f.size());
  EXPECT_EQ(r.frames, 1u);
}

}  // namespace
}  // namespace hb::aggregator
