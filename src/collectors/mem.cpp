/*
 * Turns /proc/meminfo and /proc/vmstat into one memory sample per tick. parseMemLines walks a text
 * line by line and stores each kept key's value at its kMemKeys position in a MemStatus.
 * parseMemStatus runs it over both files as one stream and rejects a pass that kept nothing.
 * memStatusSample emits every stored value plus the derived used-memory, percent and swap figures.
 * MemStatusCollector reads both files with its reused FileReaders and reports open and parse
 * failures through separate ExpLoggers.
 */
#include "collectors/mem.hpp"

#include <string>

#include "collectors/text.hpp"
#include "log/format.hpp"
#include "log/log.hpp"

namespace hb::collectors {

namespace {

using namespace std::string_view_literals;

// Position in kMemKeys of each kept key.
const KeyIndex& memKeyIndex() {
  // Built once, on first use, as a function-local static; Find gives npos for any key not in
  // kMemKeys.
  static const KeyIndex index(kMemKeys, [](const MemKey& k) { return k.key; });
  return index;
}

const std::array<std::string, kMemKeys.size()>& memNames() {
  static const auto names = MetricNames("os.mem.", kMemKeys);
  return names;
}

// A linear scan by name, used only for the few derived figures; gives kMemKeys.size() when the key
// is not in the table.
constexpr std::size_t indexOf(std::string_view key) {
  for (std::size_t i = 0; i < kMemKeys.size(); ++i) {
    if (kMemKeys[i].key == key) return i;
  }
  return kMemKeys.size();
}

// False (with the error) on a line of one field.
bool parseMemLines(std::string_view text, MemStatus& st, int& counted, hb::Error& err) {
  const auto& index = memKeyIndex();
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    Fields fields(line);
    std::string_view key;
    if (!fields.Next(key)) continue;
    // Most keys are not kept: for them only whether a value follows matters,
    // which the end of the line tells without reading the padding before it.
    const std::size_t keyEnd = static_cast<std::size_t>(key.data() + key.size() - line.data());
    std::size_t end = line.size();
    while (end > keyEnd && IsSpace(line[end - 1])) --end;
    // The line holds its key and only blanks after it, so the whole parse fails; the count in the
    // message is always 1.
    if (end == keyEnd) {
      err = hb::Error(
          hb::log::Sprintf("Unexpected number of elements in line from /proc/meminfo or /proc/vmstat: %d", 1));
      return false;
    }
    const std::size_t at = index.Find(key);
    if (at == KeyIndex::npos) continue;
    std::string_view value;
    fields.Next(value);
    double v = 0;
    // A value that does not parse is stored as 0 and still counts as present.
    if (ParseFloat(value, v) != NumError::None) v = 0;
    std::string_view unit;
    // For example, 16384 kB becomes 16777216 bytes; /proc/vmstat lines carry no unit and stay raw
    // counts.
    if (fields.Next(unit) && unit == "kB"sv) v *= 1024;
    st.values[at] = v;
    ++counted;
  }
  return true;
}

}  // namespace

std::pair<MemStatus, hb::Error> parseMemStatus(std::string_view meminfo, std::string_view vmstat) {
  MemStatus st;
  int counted = 0;
  hb::Error err;
  // meminfo is parsed first, and vmstat only if meminfo succeeded; on either error every value
  // already kept is dropped.
  if (!parseMemLines(meminfo, st, counted, err) || !parseMemLines(vmstat, st, counted, err)) {
    return {MemStatus{}, std::move(err)};
  }
  if (counted == 0) return {MemStatus{}, hb::Error("No samples to return after parsing /proc/meminfo & /proc/vmstat")};
  return {st, {}};
}

Sample memStatusSample(const MemStatus& st, uint64_t host, Ts ts) {
  Sample s{host, ts, {}};
  s.Points.reserve(kMemKeys.size() + 4);
  const auto& names = memNames();
  for (std::size_t i = 0; i < kMemKeys.size(); ++i) {
    // This tests whether the optional is set, not its value, so a key that was read as 0 is still
    // emitted.
    if (st.values[i]) Put(s, names[i], *st.values[i], kMemKeys[i].teltype);
  }
  const auto value = [&st](std::string_view key) { return st.values[indexOf(key)].value_or(0); };
  const double total = value("MemTotal:");
  // For example, a total of 16 GiB with 4 free, 1 in buffers and 3 cached gives 8 GiB used and 50%
  // available.
  const double used = total - value("MemFree:") - value("Buffers:") - value("Cached:");
  // A missing MemTotal: reads as 0 and makes used zero or negative, so the three figures are left
  // out.
  if (used > 0 && total >= used) {
    const double available = (total - used) / total * 100;
    Put(s, "os.mem.bytes_used", used, kGaugeType);
    Put(s, "os.mem.percent_available", available, kGaugeType);
    Put(s, "os.mem.percent_used", 100 - available, kGaugeType);
  }
  // This is always emitted; missing swap keys read as 0.
  Put(s, "os.mem.bytes_swap_used", value("SwapTotal:") - value("SwapFree:"), kGaugeType);
  return s;
}

MemStatusCollector::MemStatusCollector(const CollectorContext& ctx)
    : meminfoPath_(ctx.roots.Path(Root::Proc, "meminfo")),
      vmstatPath_(ctx.roots.Path(Root::Proc, "vmstat")),
      meminfo_(kDefaultBufferSize),
      vmstat_(kDefaultBufferSize),
      meminfoOpenLog_(NewExpLogger("proc-meminfo/open:", kMaxFailCount, ctx.log)),
      vmstatOpenLog_(NewExpLogger("proc-vmstat/open:", kMaxFailCount, ctx.log)),
      parseLog_(NewExpLogger("proc-meminfo-vmstat/parse:", kMaxFailCount, ctx.log)),
      host_(ctx.host) {}

TickOutcome MemStatusCollector::Tick(Time tick) {
  TickOutcome o;
  std::string_view meminfo;
  std::string_view vmstat;
  // Because of the &&, vmstat is read only when meminfo was read without error.
  if (meminfoOpenLog_->VerifyNoError(tick, meminfo_.Read(meminfoPath_, meminfo)) &&
      vmstatOpenLog_->VerifyNoError(tick, vmstat_.Read(vmstatPath_, vmstat))) {
    // This never goes back to false, so after one good read a later failure only fails its own
    // tick.
    opened_ = true;
    auto [st, err] = parseMemStatus(meminfo, vmstat);
    if (parseLog_->VerifyNoError(tick, err)) {
      Sample s = memStatusSample(st, host_, TickTs(tick));
      if (!s.Points.empty()) o.samples.push_back(std::move(s));
    }
  }
  if (!opened_) {
    hb::log::Println("GetMemStatus: cannot open /proc/meminfo or /proc/vmstat; exiting");
    o.report = Report::None;
    o.finished = true;
    return o;
  }
  o.report = o.samples.empty() ? Report::Error : Report::Ok;
  return o;
}

std::optional<Sample> MemStatusCollector::CollectOnce(Time tick) {
  TickOutcome o = Tick(tick);
  // The finished flag and the report are dropped; only the sample, if any, is returned.
  if (o.samples.empty()) return std::nullopt;
  return std::move(o.samples.front());
}

}  // namespace hb::collectors
