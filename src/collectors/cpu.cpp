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
  static const auto names = [] {
    std::array<std::string, kCpuFields.size()> n;
    for (std::size_t j = 0; j < kCpuFields.size(); ++j) n[j] = std::string("os.cpu.") + kCpuFields[j].name;
    return n;
  }();
  return names;
}

// The single-value lines of /proc/stat that we keep, as read (not scaled).
struct counterLine {
  std::string_view key;
  const char* metric;
  uint8_t type;
};
constexpr std::array<counterLine, 5> kCounterLines{{
    {"ctxt", "os.cpu.ctxt", kCumulativeType},
    {"processes", "os.cpu.processes", kCumulativeType},
    {"intr", "os.cpu.intr", kCumulativeType},
    {"procs_running", "os.cpu.procs_running", kGaugeType},
    {"procs_blocked", "os.cpu.procs_blocked", kGaugeType},
}};

// Stores a metric, replacing an earlier one of the same name.
void put(Sample& s, const std::string& name, double value, uint8_t type) {
  auto it = s.Points.find(name);
  if (it != s.Points.end()) {
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  s.Points.emplace(name, Specimen{name, value, type});
}

void put(Sample& s, const char* name, double value, uint8_t type) {
  const std::string_view n(name);
  auto it = s.Points.find(n);
  if (it != s.Points.end()) {
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  s.Points.emplace(std::string(n), Specimen{std::string(n), value, type});
}

// The value of a field, 0 when it is not a number.
double valueOrZero(std::string_view field) {
  double v = 0;
  return ParseFloat(field, v) == NumError::None ? v : 0;
}

ParseResult fail(uint64_t host, Ts ts, std::string text) {
  return {Sample{host, ts, {}}, hb::Error(std::move(text))};
}

}  // namespace

ParseResult parseCpuStatusLinux(LineReader& r, uint64_t host, Ts ts, double prevTotal, double prevIdle) {
  // Kernel ticks are hundredths of a second.
  constexpr double kTicksToMicros = 10000;

  Sample s{host, ts, {}};
  s.Points.reserve(kCpuFields.size() + kCounterLines.size() + 3);
  double busy = 0;
  double all = 0;
  int64_t cores = 0;
  int added = 0;

  std::string_view line;
  while (!r.ReadLine(line)) {
    Fields fields(line);
    std::string_view first;
    std::string_view value;
    if (!fields.Next(first)) continue;
    if (!fields.Next(value)) {
      return fail(host, ts, hb::log::Sprintf("Unexpected number of elements in line from /proc/stat: %d", 1));
    }
    if (first == "cpu"sv) {
      // Values past the table (a future kernel's) are ignored.
      const auto& names = cpuFieldNames();
      for (std::size_t j = 0; j < kCpuFields.size(); ++j) {
        if (j > 0 && !fields.Next(value)) break;
        const double v = valueOrZero(value) * kTicksToMicros;
        put(s, names[j], v, kCpuFields[j].teltype);
        ++added;
        all += v;
        if (j != 3) busy += v;  // everything but idle
      }
      continue;
    }
    bool matched = false;
    for (const auto& c : kCounterLines) {
      if (first == c.key) {
        put(s, c.metric, valueOrZero(value), c.type);
        ++added;
        matched = true;
        break;
      }
    }
    if (!matched && first.starts_with("cpu"sv) && IsDecimalInt(first.substr(3))) ++cores;
  }

  put(s, "os.cpu.total_us", busy, kCumulativeType);
  // Utilisation over the interval since the previous sample. When the total
  // did not advance the quotient is undefined: send 0 rather than NaN or Inf.
  double util = 0;
  const double interval = all - (prevIdle + prevTotal);
  if (interval > 0) {
    util = std::floor(1000 * (busy - prevTotal) / interval);
    if (!std::isfinite(util)) util = 0;
  }
  put(s, "os.cpu.util_pml", util, kGaugeType);
  put(s, "os.cpu.cores.count", static_cast<double>(cores), kGaugeType);

  if (added == 0) return fail(host, ts, "No samples to return after parsing /proc/stat");
  return {std::move(s), {}};
}

ParseResult parseCpuFreqLinux(LineReader& r, uint64_t host, Ts ts) {
  double sum = 0;
  std::string_view line;
  while (!r.ReadLine(line)) {
    if (!line.starts_with("cpu MHz"sv)) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) continue;
    const std::string_view text = TrimSpace(line.substr(colon + 1));
    double mhz = 0;
    if (const NumError e = ParseFloat(text, mhz); e != NumError::None) {
      return fail(host, ts, hb::log::Sprintf("Error parsing /proc/cpuinfo - cpu MHz line: %s", FloatError(text, e)));
    }
    sum += mhz;
  }
  Sample s{host, ts, {}};
  put(s, "os.cpu.freq_mhz", sum, kGaugeType);
  return {std::move(s), {}};
}

ParseResult parseLoadavgLinux(LineReader& r, uint64_t host, Ts ts) {
  // The file is one line; a missing "\n" or a read error still leaves what
  // was read usable.
  std::string_view line;
  (void)r.ReadLine(line);
  Fields fields(TrimSpace(line));
  std::string_view first;
  if (!fields.Next(first)) {
    return fail(host, ts, hb::log::Sprintf("unusable number of elements in line from /proc/loadavg: %d", 0));
  }
  double load = 0;
  if (const NumError e = ParseFloat(first, load); e != NumError::None) {
    return fail(host, ts, hb::log::Sprintf("could not parse first element of /proc/loadavg: %v", FloatError(first, e)));
  }
  Sample s{host, ts, {}};
  put(s, "os.cpu.loadavg", load, kGaugeType);
  return {std::move(s), {}};
}

// --- Collectors ------------------------------------------------------------

CpuStatusCollector::CpuStatusCollector(uint64_t host, std::string path, const ExpLogFunc& log)
    : file_(std::move(path), kProcStatBufferSize, "proc-stat/open:", "proc-stat/parse:", log), host_(host) {}

std::optional<Sample> CpuStatusCollector::CollectOnce(Time tick) {
  std::optional<Sample> s = file_.Collect(tick, [this](LineReader& r, Ts ts) {
    return parseCpuStatusLinux(r, host_, ts, prevTotal_, prevIdle_);
  });
  if (s) {
    // The sample will be sent: the next interval starts from it.
    const auto total = s->Points.find("os.cpu.total_us"sv);
    const auto idle = s->Points.find("os.cpu.idle_us"sv);
    prevTotal_ = total == s->Points.end() ? 0 : total->second.Value;
    prevIdle_ = idle == s->Points.end() ? 0 : idle->second.Value;
  }
  return s;
}

CpuFreqCollector::CpuFreqCollector(uint64_t host, std::string path, const ExpLogFunc& log)
    : file_(std::move(path), kDefaultBufferSize, "proc-freq/open:", "proc-freq/parse:", log), host_(host) {}

std::optional<Sample> CpuFreqCollector::CollectOnce(Time tick) {
  return file_.Collect(tick, [this](LineReader& r, Ts ts) { return parseCpuFreqLinux(r, host_, ts); });
}

LoadavgCollector::LoadavgCollector(uint64_t host, std::string path, const ExpLogFunc& log)
    : file_(std::move(path), kDefaultBufferSize, "proc-loadavg/open:", "proc-loadavg/parse:", log),
      host_(host) {}

std::optional<Sample> LoadavgCollector::CollectOnce(Time tick) {
  return file_.Collect(tick, [this](LineReader& r, Ts ts) { return parseLoadavgLinux(r, host_, ts); });
}

asio::awaitable<void> GetCpusStatus(Queue<Sample> out, uint64_t host, Queue<ticker::Tick> ticks,
                                    std::shared_ptr<status::State> state, std::string path) {
  CpuStatusCollector collector(host, std::move(path));
  co_await RunCollector(std::move(out), std::move(ticks), std::move(state), collector);
}

asio::awaitable<void> GetCpusFreq(Queue<Sample> out, uint64_t host, Queue<ticker::Tick> ticks,
                                  std::shared_ptr<status::State> state, std::string path) {
  CpuFreqCollector collector(host, std::move(path));
  co_await RunCollector(std::move(out), std::move(ticks), std::move(state), collector);
}

asio::awaitable<void> GetLoadavg(Queue<Sample> out, uint64_t host, Queue<ticker::Tick> ticks,
                                 std::shared_ptr<status::State> state, std::string path) {
  LoadavgCollector collector(host, std::move(path));
  co_await RunCollector(std::move(out), std::move(ticks), std::move(state), collector);
}

}  // namespace hb::collectors
