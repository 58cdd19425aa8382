/*
 * Parses kernel log records and pulls the OOM killer's kill report out of them. ParseKmsgRecord
 * splits one whole record into header fields, message and " KEY=value" properties. KmsgSplitter
 * turns arbitrary read chunks into whole records by keeping an unfinished tail in pending_ between
 * calls. FindKilledProcess scans a record's text for the killed process's ID and program name.
 */
#include "events/kmsg.hpp"

#include "common/text.hpp"

#include <charconv>

namespace hb::events {

namespace {

// Succeeds only when every character is consumed. from_chars rejects signs and spaces, and reports
// out of range on overflow, so "12x", "-1", " 7" and a value above 2^64-1 all fail.
bool ParseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool IsDecimalUnsigned(std::string_view s) {
  uint64_t ignored = 0;
  return ParseUnsigned(s, ignored);
}

}  // namespace

std::optional<KmsgRecord> ParseKmsgRecord(std::string_view bytes) {
  const std::size_t semicolon = bytes.find(';');
  const std::size_t newline = bytes.find('\n');
  // The header must end before the first newline. With no newline at all, newline is npos, so any
  // semicolon passes.
  if (semicolon == std::string_view::npos || semicolon > newline) return std::nullopt;
  KmsgRecord r;
  text::Pieces fields(bytes.substr(0, semicolon), ',');
  std::string_view prio, seq, ts, flags;
  if (!fields.Next(prio) || !fields.Next(seq) || !fields.Next(ts)) return std::nullopt;
  // Newer kernels may add fields after the flags; older ones may omit them.
  if (!fields.Next(flags)) flags = "-";
  uint64_t priority = 0;
  if (!ParseUnsigned(prio, priority) || priority > 0xffffff || !ParseUnsigned(seq, r.sequence) ||
      !ParseUnsigned(ts, r.timestampUs)) {
    return std::nullopt;
  }
  r.priority = static_cast<unsigned>(priority);
  r.flags = flags;
  const std::string_view afterHeader = bytes.substr(semicolon + 1);
  const std::size_t end = afterHeader.find('\n');
  r.message = afterHeader.substr(0, end);
  // No newline after the message means there are no properties.
  if (end == std::string_view::npos) return r;
  text::Lines lines(afterHeader.substr(end + 1));
  for (std::string_view line; lines.Next(line);) {
    // Properties stop at the first line without a leading blank; anything after it is ignored.
    if (!line.starts_with(' ')) break;
    line.remove_prefix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      r.properties.emplace_back(line, "");
    } else {
      r.properties.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return r;
}

std::vector<std::string> KmsgSplitter::Feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> records;
  std::size_t start = 0;
  // A newline followed by a blank is inside a record. Example: pending_ "a\n b\nc" skips the
  // newline at 1, emits "a\n b\n" at 4, and keeps "c" pending.
  for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', nl + 1)) {
    // A line that begins with a blank continues the record before it; what
    // the end of the input cuts off counts as complete.
    if (nl + 1 < pending_.size() && pending_[nl + 1] == ' ') continue;
    records.push_back(pending_.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  pending_.erase(0, start);
  // Only the unfinished tail is dropped; records already collected are still returned.
  if (pending_.size() > kMaxPending) pending_.clear();
  return records;
}

void FindKilledProcess(std::string_view record, KilledProcess& found) {
  for (std::string_view marker : {std::string_view("Killed process "), std::string_view("oom_reaper: reaped process ")}) {
    const std::size_t at = record.find(marker);
    // A marker at position 0 is skipped, and so is a missing one; the loop then tries the next
    // marker.
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view rest = record.substr(at + marker.size());
    const std::size_t open = rest.find('(');
    if (open == std::string_view::npos || open == 0) continue;
    const std::string_view pid = text::TrimSpace(rest.substr(0, open));
    // A non-decimal ID ends the search at once, without trying the second marker.
    if (!IsDecimalUnsigned(pid)) {
      found.pid.clear();
      return;
    }
    found.pid = pid;
    rest.remove_prefix(open + 1);
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos || close == 0) continue;
    found.program = text::TrimSpace(rest.substr(0, close));
    // An empty name between the parentheses falls through to the next marker. Example: "... Killed
    // process 1234 (foo) ..." yields pid "1234" and program "foo".
    if (!found.program.empty()) return;
  }
}

}  // namespace hb::events
