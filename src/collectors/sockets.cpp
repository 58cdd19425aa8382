#include "collectors/sockets.hpp"

#include <string>

#include "collectors/text.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/robustly.hpp"

namespace hb::collectors {

namespace {

constexpr std::size_t kTcpTableBufferSize = 262144;

const std::array<std::string, kTcpStateNames.size()>& StateMetricNames() {
  static const auto names = MetricNames("os.net.socket.state.", kTcpStateNames);
  return names;
}

// The state number of a state column: "01" to "0B", as the kernel writes it.
int StateNumber(std::string_view column) {
  if (column.size() != 2 || column[0] != '0') return 0;
  const char c = column[1];
  if (c >= '1' && c <= '9') return c - '0';
  if (c == 'A' || c == 'B') return c - 'A' + 10;
  return 0;
}

// The dumps wait on a thread of their own: a dump of a very large socket
// table must not hold the event loop, and a stalled one must not hold the
// pool that serves filesystem calls.
BlockingPool& DumpPool() {
  static BlockingPool* pool = new BlockingPool(1);
  return *pool;
}

std::string FieldsText(const std::vector<std::string_view>& fields) {
  std::string text = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) text += ' ';
    text += fields[i];
  }
  return text + "]";
}

}  // namespace

TcpTable parseProcNetTcp(std::string_view text) {
  TcpTable t;
  Lines lines(text);
  if (!lines.Next(t.header)) return t;
  std::string_view line;
  std::vector<std::string_view> fields;
  for (std::size_t number = 1; lines.Next(line); ++number) {
    line = TrimSpace(line);
    fields.clear();
    Fields split(line);
    for (std::string_view f; split.Next(f);) fields.push_back(f);
    if (fields.size() > 9) {
      if (int s = StateNumber(fields[3])) ++t.states[static_cast<std::size_t>(s) - 1];
      continue;
    }
    // An empty line, or a stray "0" or "0 0", is no news.
    const bool blank = fields.size() < 3 && std::all_of(fields.begin(), fields.end(), [](auto f) { return f == "0"; });
    if (!blank) t.bad.push_back({number, line, fields});
  }
  return t;
}

SocketStatusCollector::SocketStatusCollector(const CollectorContext& ctx)
    : SocketStatusCollector(ctx, ctx.roots.proc == "/proc" ? SockDumpFunc(GetSockCounters) : SockDumpFunc()) {}

SocketStatusCollector::SocketStatusCollector(const CollectorContext& ctx, SockDumpFunc dump)
    : host_(ctx.host),
      tcpPath_(ctx.roots.Path(Root::Proc, "net/tcp")),
      tcp6Path_(ctx.roots.Path(Root::Proc, "net/tcp6")),
      dump_(std::move(dump)),
      reader_(kTcpTableBufferSize) {}

std::optional<Sample> SocketStatusCollector::CollectOnce(Time t) {
  TickOutcome o = Tick(t);
  if (o.samples.empty()) return std::nullopt;
  return std::move(o.samples.front());
}

TickOutcome SocketStatusCollector::Tick(Time t) {
  if (mode_ == Mode::Fallback || !dump_) return afterDump(t, sockdiag::kNoSocket);
  return afterDump(t, dump_(counters_));
}

asio::awaitable<TickOutcome> SocketStatusCollector::Collect(Time t) {
  if (mode_ == Mode::Fallback || !dump_) co_return afterDump(t, sockdiag::kNoSocket);
  // The counters travel to the pool's thread and back, so that a dump whose
  // wait is cancelled writes into counters nobody reads.
  if (counters_.ports.size() != 65536) counters_ = SockCounters{};  // lost with a cancelled dump
  struct Result {
    int code = sockdiag::kReceiveFailed;
    SockCounters counters;
  };
  auto run = [dump = dump_, counters = std::move(counters_)]() mutable {
    Result r;
    r.code = dump(counters);
    r.counters = std::move(counters);
    return r;
  };
  Result r = co_await DumpPool().Run(std::move(run));
  counters_ = std::move(r.counters);
  co_return afterDump(t, r.code);
}

TickOutcome SocketStatusCollector::afterDump(Time t, int code) {
  if (mode_ == Mode::Undecided) {
    // A dump that fails, or finds no socket at all, at start means the
    // kernel's dump is not usable here: the files serve from now on.
    mode_ = code == sockdiag::kDone && !counters_.NoState() ? Mode::Netlink : Mode::Fallback;
  }
  if (mode_ == Mode::Fallback) return fallback(t);

  TickOutcome o;
  if (code != sockdiag::kDone) {
    log::Warnln("GetSocketStatus", robustly::FormatTime(t), SockCountersError(code).Text());
    o.report = Report::Error;
    return o;
  }
  Sample s{host_, TickTs(t), {}};
  for (std::size_t i = 0; i < counters_.states.size(); ++i) {
    Put(s, StateMetricNames()[i], counters_.states[i], 'g');
  }
  for (const TopPort& p : TopPorts(counters_.ports, kTopPorts)) {
    Put(s, "os.net.socket.port.p" + std::to_string(p.port), p.count, 'g');
  }
  o.samples.push_back(std::move(s));
  o.report = Report::Ok;
  return o;
}

bool SocketStatusCollector::addTable(const std::string& path, std::array<uint32_t, kTcpStateNames.size()>& states) {
  std::string_view content;
  if (hb::Error err = reader_.Read(path, content)) {
    log::Debugln("Warning: unable to open", path, ":", err);
    return false;
  }
  const TcpTable t = parseProcNetTcp(content);
  for (std::size_t i = 0; i < states.size(); ++i) states[i] += t.states[i];
  for (const TcpTableBadLine& b : t.bad) {
    log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, b.number, b.line, FieldsText(b.fields),
               t.header, "<nil>");
  }
  return true;
}

TickOutcome SocketStatusCollector::fallback(Time t) {
  std::array<uint32_t, kTcpStateNames.size()> states{};
  addTable(tcpPath_, states);
  addTable(tcp6Path_, states);
  Sample s{host_, TickTs(t), {}};
  for (std::size_t i = 0; i < states.size(); ++i) Put(s, StateMetricNames()[i], states[i], 'g');
  TickOutcome o;
  o.samples.push_back(std::move(s));
  // The files give no ports and no view of the dump's problem: the task
  // works, but not fully.
  o.report = Report::Warn;
  return o;
}

}  // namespace hb::collectors
