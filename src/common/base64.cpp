/*
 * Converts between bytes and standard base64 text with padding. Encoding packs each three input
 * bytes into a 24-bit number and emits four 6-bit symbols. Decoding runs the reverse through a bit
 * accumulator fed six bits per symbol, and counts the symbols of the current group of four so it
 * can check padding without buffering the text.
 */
#include "common/base64.hpp"

#include <cstdint>

namespace hb::common {

namespace {

// Maps one alphabet character to its 6-bit value; -1 marks any other byte, which the decoder
// rejects.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes yields four characters, so 4 bytes give (4+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two leftover bytes are padded with zero bits: one byte gives two symbols and "==", two
  // give three symbols and "=", so "M" encodes as "TQ==".
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::pair<std::string, Error> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int quantum = 0;  // symbols of the current group of four, padding included
  bool padded = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    auto bad = [&] { return std::pair<std::string, Error>{std::string(), Error("illegal base64 data at input byte " + std::to_string(i))}; };
    if (c == '=') {
      // One or two "=" close a group of two or three symbols.
      if (quantum < 2) return bad();
      padded = true;
      ++quantum;
      if (quantum == 4) quantum = 0;
      continue;
    }
    const int v = base64Value(c);
    // Once "=" has been seen, any later symbol is rejected, so padding can only end the text.
    if (v < 0 || padded) return bad();
    // Bits shifted out of the top of acc were already emitted; only the lowest bits+8 are ever
    // read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Input that ends mid-group, such as "TQ" without "==", leaves quantum at 2 and is rejected,
  // with the offset set to the text's length.
  if (quantum != 0) {
    return {std::string(), Error("illegal base64 data at input byte " + std::to_string(text.size()))};
  }
  return {std::move(out), Error()};
}

}  // namespace hb::common
