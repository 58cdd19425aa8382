/*
 * Reads three kernel network files each tick and turns them into samples: interface traffic from
 * /proc/net/dev, and chosen protocol counters from /proc/net/snmp and /proc/net/netstat. Tick
 * reads each file through the one shared reader, parses it with parseProcNetDev or
 * parseProcNetCounters, and builds one sample per file that parsed. The fixed key sets built by
 * makeKeys decide which protocol columns are kept and what they are called. Per-file header caches
 * keep pointers into those key sets from one tick to the next. Each file has its own open and
 * parse loggers and a status that can disable it for good.
 */
#include "collectors/net.hpp"

#include <charconv>

#include "collectors/text.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "telemetry/scrub.hpp"

namespace hb::collectors {

namespace {

using namespace std::string_view_literals;

// Maps each section prefix to a map from lower-case column name to metric name; the section part
// is the prefix without its ": " ending, lower-cased, so "TcpExt: " with "tw" gives
// "os.netstat.tcpext.tw".
NetCounterKeys makeKeys(std::initializer_list<std::pair<std::string_view, std::vector<std::string_view>>> sections) {
  NetCounterKeys keys;
  for (const auto& [prefix, names] : sections) {
    std::string section = "os.netstat.";
    // Drops the last two characters (the ": ") and lower-cases ASCII letters only.
    for (char c : prefix.substr(0, prefix.size() - 2)) section += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto& set = keys[prefix];
    for (std::string_view n : names) set.emplace(std::string(n), section + "." + std::string(n));
  }
  return keys;
}

// A signed decimal integer that fits 64 bits, as a whole.
bool parseInt64(std::string_view s, int64_t& v) {
  // from_chars takes no '+', so one is dropped when anything but '-' follows it; "+42" gives 42,
  // while "+-5" keeps its '+' and fails.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The text must be non-empty and used up entirely: "12a", "" and a value past 64 bits all give
  // false.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The next field of a text split at single blanks; false at its end.
bool nextBlankField(std::string_view& rest, bool& done, std::string_view& field) {
  // Consecutive blanks yield empty fields, and an empty text yields one empty field before `done`
  // is set; "a b" gives "a", then "b", then false.
  if (done) return false;
  const std::size_t at = rest.find(' ');
  field = rest.substr(0, at);
  if (at == std::string_view::npos) {
    done = true;
  } else {
    rest.remove_prefix(at + 1);
  }
  return true;
}

}  // namespace

const NetCounterKeys& snmpKeys() {
  // A function-local static, built on the first call; the metric-name pointers that
  // parseProcNetCounters hands out point into its strings.
  static const NetCounterKeys keys = makeKeys({
      {"Ip: ",
       {"inreceives", "inhdrerrors", "inaddrerrors", "forwdatagrams", "inunknownprotos", "indiscards", "indelivers",
        "outrequests", "outdiscards", "outnoroutes", "reasmtimeout", "reasmreqds", "reasmoks", "reasmfails",
        "fragoks", "fragfails", "fragcreates"}},
      {"Tcp: ",
       {"activeopens", "passiveopens", "attemptfails", "estabresets", "currestab", "insegs", "outsegs",
        "retranssegs", "inerrs", "outrsts", "incsumerrors"}},
      {"Udp: ", {"indatagrams", "noports", "inerrors", "outdatagrams", "rcvbuferrors", "sndbuferrors"}},
  });
  return keys;
}

const NetCounterKeys& netstatKeys() {
  // Uses the same "os.netstat." start as snmpKeys, so "IpExt: " columns become
  // "os.netstat.ipext.<name>".
  static const NetCounterKeys keys = makeKeys({
      {"IpExt: ", {"intruncatedpkts", "innoroutes"}},
      {"TcpExt: ",
       {"delayedacks", "listendrops", "listenoverflows", "ofopruned", "syncookiesfailed", "syncookiesrecv",
        "syncookiessent", "tcpabortfailed", "tcpabortonclose", "tcpabortondata", "tcpabortonlinger",
        "tcpabortonmemory", "tcpabortonsyn", "tcpabortontimeout", "tcpbacklogdrop", "tcpdsackignorednoundo",
        "tcpdsackignoredold", "tcpdsackundo", "tcpfackreorder", "tcpfastretrans", "tcpfullundo", "tcplossfailures",
        "tcplostretransmit", "tcpmemorypressures", "tcpminttldrop", "tcppartialundo", "tcprcvcollapsed",
        "tcprenofailures", "tcprenorecovery", "tcprenorecoveryfail", "tcprenoreorder", "tcpretransfail",
        "tcpsackdiscard", "tcpsackfailures", "tcpsackrecovery", "tcpsackrecoveryfail", "tcpsackreorder",
        "tcpschedulerfailed", "tcpslowstartretrans", "tcptimeouts", "tcptsreorder", "tw", "twkilled", "twrecycled",
        "tcpsynretrans"}},
  });
  return keys;
}

std::pair<NetDev, hb::Error> parseProcNetDev(std::string_view text) {
  NetDev dev;
  std::size_t counted = 0;
  Lines lines(text);
  std::string_view line;
  // Two lines of column headers, whatever they hold.
  for (int i = 0; i < 2 && lines.Next(line); ++i) {
  }
  // Every later non-blank line must hold a colon; a line without one fails the whole parse and
  // drops the interfaces already read.
  while (lines.Next(line)) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return {NetDev{}, hb::Error(hb::log::Sprintf("Unexpected number of elements in line from /proc/net/dev: %d", 1))};
    }
    NetInterface ifc;
    ifc.name = line.substr(0, colon);
    if (ifc.name.starts_with("veth"sv)) continue;  // containers' pairs: counted on their host side
    std::string_view values = line.substr(colon + 1);
    // The values end at a second colon, if there is one, so only the text between the first and
    // second colon is split into fields.
    values = TrimSpace(values.substr(0, values.find(':')));
    Fields fields(values);
    std::string_view field;
    // Values past the sixteenth (a newer kernel's) have no name: ignored.
    while (ifc.count < kNetDevFields.size() && fields.Next(field)) {
      double v = 0;
      // An unreadable field counts as 0 instead of failing the line, and it still takes its
      // position.
      if (ParseFloat(field, v) != NumError::None) v = 0;
      ifc.values[ifc.count] = v;
      // Totals add up every kept interface, so the skipped "veth" interfaces are in neither the
      // list nor the totals.
      dev.totals[ifc.count] += v;
      ++ifc.count;
    }
    counted += ifc.count;
    dev.interfaces.push_back(ifc);
  }
  // No values at all (no interface lines, or only lines with nothing after the colon) is an error,
  // not an empty sample.
  if (counted == 0) return {NetDev{}, hb::Error("No samples to return after parsing /proc/net/dev")};
  return {std::move(dev), hb::Error()};
}

std::pair<std::vector<NetCounter>, hb::Error> parseProcNetCounters(std::string_view text, const NetCounterKeys& keys,
                                                                   NetHeaderCache* cache) {
  const hb::Error eof("EOF");
  std::vector<NetCounter> out;
  NetHeaderNames uncached;
  std::string lower;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    const std::size_t blank = line.find(' ');
    // The prefix runs through the first blank, colon included, as in "Tcp: "; a line with no blank
    // gets an empty prefix, which no key set holds, so it is skipped.
    const std::string_view prefix = blank == std::string_view::npos ? std::string_view() : line.substr(0, blank + 1);
    const auto section = keys.find(prefix);
    // Unwanted sections are skipped one line at a time, header and values lines alike.
    if (section == keys.end() || section->second.empty()) continue;
    std::string_view header = TrimSpace(line.substr(prefix.size()));
    std::string_view valuesLine;
    // A break keeps the counters already gathered from earlier sections and ignores the rest of
    // the text.
    if (header.empty() || header.front() == ' ') break;
    // The values line must come right after the header and carry the same prefix.
    if (!lines.Next(valuesLine) || !valuesLine.starts_with(prefix)) break;
    std::string_view values = TrimSpace(valuesLine.substr(prefix.size()));
    // Names and values pair up by position; a count that differs ends the file.
    std::size_t names = 0;
    std::size_t count = 0;
    for (char c : header) names += c == ' ';
    for (char c : values) count += c == ' ';
    if (names != count || values.empty() || values.front() == ' ') break;

    // With a cache, the entry is keyed by prefix and kept between calls; without one, a local
    // entry is rebuilt for every section.
    NetHeaderNames& columns = cache != nullptr ? (*cache)[std::string(prefix)] : uncached;
    // Names are recomputed only when the header text differs from the cached one; "Tcp:
    // ActiveOpens PassiveOpens" yields pointers to "os.netstat.tcp.activeopens" and
    // "os.netstat.tcp.passiveopens".
    if (cache == nullptr || columns.header != header) {
      columns.header.assign(header);
      columns.names.clear();
      bool done = false;
      std::string_view name;
      while (nextBlankField(header, done, name)) {
        lower.assign(name);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const auto wanted = section->second.find(lower);
        // One entry per header field, so positions line up with the values: a pointer to the
        // mapped metric string (unordered_map values keep their address), or null for an unwanted
        // column.
        columns.names.push_back(wanted == section->second.end() ? nullptr : &wanted->second);
      }
    }
    bool valuesDone = false;
    std::string_view value;
    // At most as many values are read as the header has names; unwanted columns are never parsed,
    // so a non-integer there does no harm.
    for (std::size_t i = 0; i < columns.names.size() && nextBlankField(values, valuesDone, value); ++i) {
      if (columns.names[i] == nullptr) continue;
      int64_t v = 0;
      // One bad wanted value throws away everything gathered, from every section, and returns
      // "EOF".
      if (!parseInt64(value, v)) return {std::vector<NetCounter>{}, eof};
      out.push_back({columns.names[i], static_cast<double>(v)});
    }
  }
  if (out.empty()) return {std::move(out), eof};
  return {std::move(out), hb::Error()};
}

// --- Collector ---------------------------------------------------------------

NetStatusCollector::NetStatusCollector(const CollectorContext& ctx, bool perInterface)
    : dev_{ctx.roots.Path(Root::Proc, "net/dev"), NewExpLogger("proc-net-dev/open:", kMaxFailCount, ctx.log),
           NewExpLogger("proc-net-dev/parse:", kMaxFailCount, ctx.log)},
      snmp_{ctx.roots.Path(Root::Proc, "net/snmp"), NewExpLogger("proc-net-snmp/open:", kMaxFailCount, ctx.log),
            NewExpLogger("proc-net-snmp/parse:", kMaxFailCount, ctx.log)},
      netstat_{ctx.roots.Path(Root::Proc, "net/netstat"),
               NewExpLogger("proc-net-netstat/open:", kMaxFailCount, ctx.log),
               NewExpLogger("proc-net-netstat/parse:", kMaxFailCount, ctx.log)},
      reader_(kDefaultBufferSize),
      host_(ctx.host),
      perInterface_(perInterface) {}

// An Untried file becomes Working after its first good read and Disabled after a first failed one;
// a Working file stays Working through later failures, which are only logged.
bool NetStatusCollector::read(File& f, Time tick, std::string_view& content) {
  if (f.status == FileStatus::Disabled) return false;
  const bool ok = f.openLog->VerifyNoError(tick, reader_.Read(f.path, content));
  f.status = f.status == FileStatus::Working || ok ? FileStatus::Working : FileStatus::Disabled;
  return ok;
}

// Returns the sixteen metric names of an interface, built once and cached under its raw name.
const std::array<std::string, kNetDevFields.size()>& NetStatusCollector::interfaceNames(std::string_view name) {
  auto it = names_.find(std::string(name));
  if (it != names_.end()) return it->second;
  // Interfaces come and go (containers): forget them all now and then.
  if (names_.size() >= 1024) names_.clear();
  std::string component = ScrubMetricNameComponent(name);
  if (component.empty()) component = "_";
  std::array<std::string, kNetDevFields.size()> full;
  for (std::size_t k = 0; k < kNetDevFields.size(); ++k) {
    full[k] = "os.net." + component + "." + std::string(kNetDevFields[k]);
  }
  return names_.emplace(std::string(name), std::move(full)).first->second;
}

Sample NetStatusCollector::devSample(const NetDev& dev, Ts ts) {
  static const auto totalNames = MetricNames("os.net.", kNetDevFields);
  Sample s{host_, ts, {}};
  // Sixteen totals, plus sixteen per interface when per-interface points are on; three interfaces
  // reserve 64.
  s.Points.reserve(kNetDevFields.size() * (1 + (perInterface_ ? dev.interfaces.size() : 0)));
  if (perInterface_) {
    for (const NetInterface& ifc : dev.interfaces) {
      const auto& names = interfaceNames(ifc.name);
      // Each interface writes only the values its line held, while all sixteen totals are written
      // below, zeros included.
      for (std::size_t k = 0; k < ifc.count; ++k) Put(s, names[k], ifc.values[k], kCumulativeType);
    }
  }
  for (std::size_t k = 0; k < kNetDevFields.size(); ++k) Put(s, totalNames[k], dev.totals[k], kCumulativeType);
  return s;
}

TickOutcome NetStatusCollector::Tick(Time tick) {
  TickOutcome o;
  o.report = Report::None;  // only /proc/net/dev reports, and only when it opened
  const Ts ts = TickTs(tick);
  std::string_view content;
  // Interface names in `dev` view `content`, so the dev sample is built here, before the loop
  // below reads into `content` again.
  if (read(dev_, tick, content)) {
    auto [dev, err] = parseProcNetDev(content);
    if (dev_.parseLog->VerifyNoError(tick, err)) {
      o.samples.push_back(devSample(dev, ts));
      o.report = Report::Ok;
    } else {
      o.report = Report::Error;
    }
  }
  for (File* f : {&snmp_, &netstat_}) {
    if (!read(*f, tick, content)) continue;
    // Each file has its own key set and its own header cache, so cached pointers always come from
    // the keys they were made with, as the cache requires.
    auto [counters, err] = f == &snmp_ ? parseProcNetCounters(content, snmpKeys(), &snmpHeaders_)
                                       : parseProcNetCounters(content, netstatKeys(), &netstatHeaders_);
    if (f->parseLog->VerifyNoError(tick, err)) {
      Sample s{host_, ts, {}};
      s.Points.reserve(counters.size());
      for (const NetCounter& c : counters) Put(s, *c.name, c.value, kCumulativeType);
      o.samples.push_back(std::move(s));
    } else if (f == &netstat_ && f->parseLog->IsFirstError()) {
      // Once, for diagnosis: what the kernel wrote that we could not read.
      if (!reader_.Read(f->path, content) && !content.empty()) {
        hb::log::Println("/proc/net/netstat content:\n" + std::string(content));
      }
    }
  }
  // The collector stops only when all three files are Disabled, that is, when each one failed on
  // its first read.
  if (dev_.status == FileStatus::Disabled && snmp_.status == FileStatus::Disabled &&
      netstat_.status == FileStatus::Disabled) {
    hb::log::Println("GetNetStatus: cannot open /proc/net/{dev,snmp,netstat}; exiting");
    o.finished = true;
  }
  return o;
}

std::optional<Sample> NetStatusCollector::CollectOnce(Time tick) {
  TickOutcome o = Tick(tick);
  // Ok means /proc/net/dev was read and parsed, so the first sample is the interface sample; the
  // snmp and netstat samples are dropped here.
  if (o.report != Report::Ok) return std::nullopt;
  return std::move(o.samples.front());
}

}  // namespace hb::collectors
