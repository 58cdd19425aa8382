// One fuzz target: a function taking arbitrary bytes that must neither crash
// nor hang nor read out of bounds, whatever they hold.
//
//   HB_FUZZ_TARGET(diskstats) {
//     hb::collectors::parseDiskStats(hb::fuzz::Text(data, size));
//     return 0;
//   }
//
// With -DHB_FUZZ=ON (clang) each file of fuzz/targets/ becomes a libFuzzer
// program of its own; in the ordinary build they are all linked into
// hb_fuzz_replay, which runs each over its saved inputs (fuzz/corpus/<name>/
// and fuzz/findings/<name>/) as a regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hb::fuzz {

using TargetFn = int (*)(const uint8_t* data, std::size_t size);

// Adds a target to the replay program's list.
struct Registration {
  Registration(const char* name, TargetFn fn);
};

inline std::string_view Text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::byte> Bytes(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

// Splits the input at its first NUL byte: targets that read two files take
// them as one input.
inline std::pair<std::string_view, std::string_view> TwoTexts(const uint8_t* data, std::size_t size) {
  const std::string_view all = Text(data, size);
  const std::size_t at = all.find('\0');
  if (at == std::string_view::npos) return {all, {}};
  return {all.substr(0, at), all.substr(at + 1)};
}

}  // namespace hb::fuzz

#ifdef HB_FUZZ_STANDALONE
#define HB_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
#else
#define HB_FUZZ_TARGET(name)                                                             \
  static int name##_fuzz(const uint8_t* data, std::size_t size);                         \
  static const ::hb::fuzz::Registration name##_registration(#name, &name##_fuzz);        \
  static int name##_fuzz(const uint8_t* data, std::size_t size)
#endif
