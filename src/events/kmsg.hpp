// Records of the kernel's message log as /dev/kmsg hands them out: a header
// "priority,sequence,timestamp,flags[,more];" then the message, a newline,
// and optional continuation lines " KEY=value" each ending in a newline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hb::events {

struct KmsgRecord {
  unsigned priority = 0;  // facility * 8 + level
  uint64_t sequence = 0;
  uint64_t timestampUs = 0;  // since boot
  std::string flags;         // "-", or "c" for a fragment the next record continues
  std::string message;       // as the kernel escaped it (\xNN for unprintable bytes)
  std::vector<std::pair<std::string, std::string>> properties;  // the continuation lines
};

// The record in `bytes` (one whole record, as one read of the device gives);
// nothing when the header is malformed.
std::optional<KmsgRecord> ParseKmsgRecord(std::string_view bytes);

// Splits what reads delivered into whole records. The device gives one
// record per read; a pipe standing in for it may give several, or cut one,
// so whatever follows the last complete record is kept for the next read.
class KmsgSplitter {
 public:
  // Records are at most this long; a longer run without an end is dropped.
  static constexpr std::size_t kMaxPending = 8192;

  // Adds bytes and returns the records they complete.
  std::vector<std::string> Feed(std::string_view bytes);

 private:
  std::string pending_;
};

// The process the OOM killer reports it killed in one record: the text after
// "Killed process " (or else "oom_reaper: reaped process "), a decimal process
// ID, then the program name in parentheses. A marker counts only after the
// start of the record, where the kernel's header stands.
struct KilledProcess {
  std::string pid;      // empty: not found
  std::string program;  // empty: not found
};
// Updates `found` from one record: sets the ID and name it finds, or clears
// the ID when the text after a marker is no process ID.
void FindKilledProcess(std::string_view record, KilledProcess& found);

inline constexpr std::string_view kOomInvokedMarker = "invoked oom-killer:";

}  // namespace hb::events
