// The PEM bundle of public roots, linked in from the generated file.
#include "net/http.hpp"

#ifndef HB_ROOTS_BUNDLE_FILE
#error "HB_ROOTS_BUNDLE_FILE must name the generated PEM bundle"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "hb_roots_bundle_begin:\n"
    ".incbin \"" HB_ROOTS_BUNDLE_FILE "\"\n"
    "hb_roots_bundle_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char hb_roots_bundle_begin[] __asm__("hb_roots_bundle_begin");
extern "C" const char hb_roots_bundle_end[] __asm__("hb_roots_bundle_end");

namespace hb::net {

std::string_view EmbeddedRootsPem() {
  return std::string_view(hb_roots_bundle_begin, static_cast<size_t>(hb_roots_bundle_end - hb_roots_bundle_begin));
}

}  // namespace hb::net
