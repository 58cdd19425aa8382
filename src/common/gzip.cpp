/*
 * Compresses and decompresses gzip data in memory through zlib. Compression makes one deflate pass
 * into a buffer sized by zlib's worst-case bound. Decompression inflates one member after another
 * in fixed chunks and checks the size cap before appending each chunk. Failures come back as Error
 * values prefixed "gzip: ", built from zlib's message when zlib sets one.
 */
#include "common/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace hb::common {

namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's way of asking for a gzip wrapper

Error zlibError(std::string_view what, int code, const z_stream& zs) {
  std::string text = "gzip: ";
  text += what;
  text += ": ";
  text += zs.msg ? zs.msg : (code == Z_BUF_ERROR ? "unexpected EOF" : "error " + std::to_string(code));
  return Error(std::move(text));
}

}  // namespace

std::pair<std::string, Error> Gzip(std::string_view data, int level) {
  if (level < -1 || level > 9) return {{}, Error("gzip: invalid compression level: " + std::to_string(level))};
  // zlib's stream counters are unsigned int, so input over UINT_MAX is refused rather than cut
  // short.
  if (data.size() > UINT_MAX) return {{}, Error("gzip: input too large")};
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return {{}, zlibError("init", rc, zs)};
  // deflateBound gives the largest output the input can need, so one Z_FINISH call is expected to
  // reach Z_STREAM_END; any other result is reported as an error.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  const std::size_t written = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {{}, zlibError("deflate", rc, zs)};
  out.resize(written);
  return {std::move(out), {}};
}

std::pair<std::string, Error> Gunzip(std::string_view data, std::size_t limit) {
  std::string out;
  if (data.empty()) return {{}, Error("gzip: unexpected EOF")};
  while (!data.empty()) {
    z_stream zs{};
    int rc = inflateInit2(&zs, kGzipWindow);
    if (rc != Z_OK) return {{}, zlibError("init", rc, zs)};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT_MAX));
    char chunk[16384];
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        // Z_BUF_ERROR means inflate could make no progress, which here means the input ran out
        // before the member ended.
        Error err = rc == Z_BUF_ERROR ? Error("gzip: unexpected EOF") : zlibError("invalid data", rc, zs);
        inflateEnd(&zs);
        return {std::move(out), err};
      }
      const std::size_t got = sizeof chunk - zs.avail_out;
      // The cap is checked before appending, so the partial output returned with this error never
      // exceeds limit.
      if (out.size() + got > limit) {
        inflateEnd(&zs);
        return {std::move(out), Error("gzip: decompressed data larger than " + std::to_string(limit) + " bytes")};
      }
      out.append(chunk, got);
      // No output and no input left while the stream is still open means a truncated member.
      if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
        inflateEnd(&zs);
        return {std::move(out), Error("gzip: unexpected EOF")};
      }
    } while (rc != Z_STREAM_END);
    // inflate leaves avail_in at the bytes after this member; dropping the consumed part lets the
    // loop decode the next concatenated member, such as two gzip files joined end to end.
    data.remove_prefix(data.size() - zs.avail_in);
    inflateEnd(&zs);
  }
  return {std::move(out), {}};
}

}  // namespace hb::common
