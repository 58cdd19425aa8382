// Fault files other agents write into the shared directory. What decodes
// must encode and decode again to the same text.
#include "faults/fault_files.hpp"
#include "fuzz_target.hpp"

#include <cstdlib>

HB_FUZZ_TARGET(fault_file) {
  auto [event, err] = hb::faults::DecodeFaultFile(hb::fuzz::Text(data, size));
  if (err) return 0;
  auto [text, encodeErr] = hb::faults::EncodeFaultFile(event);
  if (encodeErr) return 0;
  auto [again, againErr] = hb::faults::DecodeFaultFile(text);
  if (againErr) std::abort();
  auto [text2, err2] = hb::faults::EncodeFaultFile(again);
  if (err2 || text2 != text) std::abort();
  return 0;
}
