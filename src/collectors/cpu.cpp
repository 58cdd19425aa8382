/*
 * Turns the text of /proc/stat, /proc/cpuinfo and /proc/loadavg into samples. Each parse function
 * yields a typed record and an error, and a matching sample function turns the record into points.
 * Each collector's CollectOnce runs that pair inside its FileCollector's Collect callback. Only
 * the /proc/stat collector keeps state between ticks: the busy and idle time of the last sample it
 * returned, from which the next tick computes utilisation over the interval.
 */
#include "collectors/cpu.hpp"

#include <cmath>
#include <string_view>

#include "collectors/text.hpp"
#include "log/format.hpp"

namespace hb::collectors {

namespace {

using namespace std::string_view_literals;

// Full metric names, built once so a tick concatenates nothing.
const std::array<std::string, kCpuFields.size()>& cpuFieldNames() {
  // A function-local static, built on the first call; every later tick gets the same array.
  static const auto names = MetricNames("os.cpu.", kCpuFields);
  return names;
}

// The single-value lines of /proc/stat, in StatCounter order, as read (not
// scaled).
struct counterLine {
  std::string_view key;
  const char* metric;
  uint8_t type;
};
// Each entry's position is its index in ProcStat::counters, so the order must follow StatCounter.
constexpr std::array<counterLine, kStatCounters> kCounterLines{{
    {"ctxt", "os.cpu.ctxt", kCumulativeType},
    {"processes", "os.cpu.processes", kCumulativeType},
    {"intr", "os.cpu.intr", kCumulativeType},
    {"procs_running", "os.cpu.procs_running", kGaugeType},
    {"procs_blocked", "os.cpu.procs_blocked", kGaugeType},
}};

// The value of a field, 0 when it is not a number.
double valueOrZero(std::string_view field) {
  double v = 0;
  // A malformed field does not fail the parse: it is sent as 0.
  return ParseFloat(field, v) == NumError::None ? v : 0;
}

template <class Record>
std::pair<Record, hb::Error> fail(std::string text) {
  return {Record{}, hb::Error(std::move(text))};
}

}  // namespace

std::pair<ProcStat, hb::Error> parseProcStat(std::string_view text) {
  // Kernel ticks are hundredths of a second.
  constexpr double kTicksToMicros = 10000;

  ProcStat st;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    Fields fields(line);
    std::string_view first;
    std::string_view value;
    if (!fields.Next(first)) continue;
    if (!fields.Next(value)) {
      // A line with a key and no value fails the whole file and discards everything parsed so far;
      // blank lines were skipped just above.
      return fail<ProcStat>(hb::log::Sprintf("Unexpected number of elements in line from /proc/stat: %d", 1));
    }
    // Only the aggregate line; per-core lines such as "cpu0" fall through to the core count below.
    if (first == "cpu"sv) {
      // Values past the table (a future kernel's) are ignored.
      for (std::size_t j = 0; j < kCpuFields.size(); ++j) {
        // The first value was already taken by the check above. A short line stops early and
        // leaves the later slots of st.cpu empty, so their metrics are not sent.
        if (j > 0 && !fields.Next(value)) break;
        // For example, 250 ticks become 2,500,000 microseconds.
        const double v = valueOrZero(value) * kTicksToMicros;
        st.cpu[j] = v;
        st.all += v;
        // Index 3 is idle_us, so busy plus the idle value always equals all.
        if (j != 3) st.busy += v;  // everything but idle
      }
      continue;
    }
    bool matched = false;
    for (std::size_t k = 0; k < kCounterLines.size(); ++k) {
      if (first == kCounterLines[k].key) {
        st.counters[k] = valueOrZero(value);
        matched = true;
        break;
      }
    }
    // For "cpu0", substr(3) is "0", a decimal, so the line counts; a key such as "cpufoo" does
    // not. Unknown keys never fail the parse.
    if (!matched && first.starts_with("cpu"sv) && IsDecimalInt(first.substr(3))) ++st.cores;
  }
  return {st, {}};
}

ParseResult cpuStatusSample(const ProcStat& st, uint64_t host, Ts ts, double prevTotal, double prevIdle) {
  Sample s{host, ts, {}};
  s.Points.reserve(kCpuFields.size() + kCounterLines.size() + 3);
  bool known = false;
  const auto& names = cpuFieldNames();
  for (std::size_t j = 0; j < kCpuFields.size(); ++j) {
    if (!st.cpu[j]) continue;
    Put(s, names[j], *st.cpu[j], kCpuFields[j].teltype);
    known = true;
  }
  for (std::size_t k = 0; k < kCounterLines.size(); ++k) {
    if (!st.counters[k]) continue;
    Put(s, kCounterLines[k].metric, *st.counters[k], kCounterLines[k].type);
    known = true;
  }
  // Neither a CPU time nor a counter was found, so an empty sample is returned with an error.
  if (!known) return {Sample{host, ts, {}}, hb::Error("No samples to return after parsing /proc/stat")};

  Put(s, "os.cpu.total_us", st.busy, kCumulativeType);
  // Utilisation over the interval since the previous sample. When the total
  // did not advance the quotient is undefined: send 0 rather than NaN or Inf.
  double util = 0;
  // prevTotal plus prevIdle is the previous sample's all, so this is the aggregate time passed
  // since then. For example, previous busy 3000 and idle 7000, now busy 3500 and all 11000:
  // interval 1000, util floor(1000 * 500 / 1000) = 500 per mille.
  const double interval = st.all - (prevIdle + prevTotal);
  if (interval > 0) {
    util = std::floor(1000 * (st.busy - prevTotal) / interval);
    if (!std::isfinite(util)) util = 0;
  }
  Put(s, "os.cpu.util_pml", util, kGaugeType);
  Put(s, "os.cpu.cores.count", static_cast<double>(st.cores), kGaugeType);
  return {std::move(s), {}};
}

std::pair<CpuInfo, hb::Error> parseCpuInfo(std::string_view text) {
  CpuInfo info;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    // Every "cpu MHz" line is summed, so 2400.5 and 1800 give 4200.5; a file without such lines
    // gives 0 and no error.
    if (!line.starts_with("cpu MHz"sv)) continue;
    const std::size_t colon = line.find(':');
    // A line without a colon, or with more than one, is skipped rather than failing.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) continue;
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    double mhz = 0;
    // Unlike in /proc/stat, an unparsable value here fails the whole file.
    if (const NumError e = ParseFloat(value, mhz); e != NumError::None) {
      return fail<CpuInfo>(hb::log::Sprintf("Error parsing /proc/cpuinfo - cpu MHz line: %s", FloatError(value, e)));
    }
    info.mhzSum += mhz;
  }
  return {info, {}};
}

std::pair<LoadAvg, hb::Error> parseLoadAvg(std::string_view text) {
  // The file is one line; a missing "\n" still leaves it usable.
  Fields fields(TrimSpace(FirstLine(text)));
  std::string_view first;
  if (!fields.Next(first)) {
    return fail<LoadAvg>(hb::log::Sprintf("unusable number of elements in line from /proc/loadavg: %d", 0));
  }
  LoadAvg avg;
  if (const NumError e = ParseFloat(first, avg.load1); e != NumError::None) {
    return fail<LoadAvg>(hb::log::Sprintf("could not parse first element of /proc/loadavg: %v", FloatError(first, e)));
  }
  return {avg, {}};
}

Sample cpuFreqSample(const CpuInfo& info, uint64_t host, Ts ts) {
  Sample s{host, ts, {}};
  Put(s, "os.cpu.freq_mhz", info.mhzSum, kGaugeType);
  return s;
}

Sample loadavgSample(const LoadAvg& avg, uint64_t host, Ts ts) {
  Sample s{host, ts, {}};
  Put(s, "os.cpu.loadavg", avg.load1, kGaugeType);
  return s;
}

// --- Collectors ------------------------------------------------------------

CpuStatusCollector::CpuStatusCollector(const CollectorContext& ctx)
    : file_(ctx.roots.Path(Root::Proc, "stat"), kProcStatBufferSize, "proc-stat/open:", "proc-stat/parse:", ctx.log),
      host_(ctx.host) {}

std::optional<Sample> CpuStatusCollector::CollectOnce(Time tick) {
  std::optional<Sample> s = file_.Collect(tick, [this](std::string_view text, Ts ts) -> ParseResult {
    auto [st, err] = parseProcStat(text);
    if (err) return {Sample{host_, ts, {}}, std::move(err)};
    return cpuStatusSample(st, host_, ts, prevTotal_, prevIdle_);
  });
  // Collect returned a sample, so its busy and idle totals become the baseline for the next tick's
  // utilisation.
  if (s) {
    // The sample will be sent: the next interval starts from it.
    const auto total = s->Points.find("os.cpu.total_us"sv);
    const auto idle = s->Points.find("os.cpu.idle_us"sv);
    // A missing point sets that baseline to 0, as at the start.
    prevTotal_ = total == s->Points.end() ? 0 : total->Value;
    prevIdle_ = idle == s->Points.end() ? 0 : idle->Value;
  }
  return s;
}

CpuFreqCollector::CpuFreqCollector(const CollectorContext& ctx)
    : file_(ctx.roots.Path(Root::Proc, "cpuinfo"), kDefaultBufferSize, "proc-freq/open:", "proc-freq/parse:",
            ctx.log),
      host_(ctx.host) {}

std::optional<Sample> CpuFreqCollector::CollectOnce(Time tick) {
  return file_.Collect(tick, [this](std::string_view text, Ts ts) -> ParseResult {
    auto [info, err] = parseCpuInfo(text);
    if (err) return {Sample{host_, ts, {}}, std::move(err)};
    return {cpuFreqSample(info, host_, ts), {}};
  });
}

LoadavgCollector::LoadavgCollector(const CollectorContext& ctx)
    : file_(ctx.roots.Path(Root::Proc, "loadavg"), kDefaultBufferSize, "proc-loadavg/open:", "proc-loadavg/parse:",
            ctx.log),
      host_(ctx.host) {}

std::optional<Sample> LoadavgCollector::CollectOnce(Time tick) {
  return file_.Collect(tick, [this](std::string_view text, Ts ts) -> ParseResult {
    auto [avg, err] = parseLoadAvg(text);
    if (err) return {Sample{host_, ts, {}}, std::move(err)};
    return {loadavgSample(avg, host_, ts), {}};
  });
}

}  // namespace hb::collectors
