/*
 * Produces the agent's samples about itself and two host facts. ApiTrafficMetrics turns a snapshot
 * of cumulative API traffic into per-agent totals, per-key byte counts and growth counters for all
 * agents. GetApiTraffic runs it once per received tick. MissedTicks compares each watched ticker's
 * dropped count with the last one seen, and GetMissedMultiticks drives it from its own one-second
 * timer until every ticker has stopped. GetOsRelease and the privilege checks read /proc text
 * through FileReader.
 */
#include "collectors/self.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include "collectors/collector.hpp"
#include "collectors/file_reader.hpp"
#include "collectors/text.hpp"
#include "telemetry/scrub.hpp"

namespace hb::collectors {

ApiTrafficMetrics::ApiTrafficMetrics(std::string_view agentName)
    : prefix_("agents." + ScrubMetricNameComponent(agentName) + ".api.") {}

// The per-agent totals are sent as they are, while the growth since the previous call goes to the
// shared "agents.all" counters. For example, bytes_ of 100 and t.bytes of 150 put 50 and move
// bytes_ to 150.
Sample ApiTrafficMetrics::Take(const ApiTraffic& t, uint64_t host, Ts ts) {
  Sample s{host, ts, {}};
  Put(s, prefix_ + "total.req_count", static_cast<double>(t.requests), 'd');
  Put(s, prefix_ + "total.bytes_sent", static_cast<double>(t.bytes), 'd');
  // A total that did not grow sends no counter and leaves the stored baseline as it was.
  if (t.bytes > bytes_) {
    Put(s, "agents.all.api.total.bytes_sent", static_cast<double>(t.bytes - bytes_), 'c');
    bytes_ = t.bytes;
  }
  if (t.requests > requests_) {
    Put(s, "agents.all.api.total.req_count", static_cast<double>(t.requests - requests_), 'c');
    requests_ = t.requests;
  }
  for (const auto& [key, bytes] : t.bytesSent) {
    Put(s, prefix_ + ScrubMetricNameComponent(key) + ".bytes_sent", static_cast<double>(bytes), 'd');
  }
  return s;
}

asio::awaitable<void> GetApiTraffic(Queue<Sample> out, uint64_t host, std::string agentName,
                                    Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state,
                                    ApiTrafficFunc traffic) {
  ApiTrafficMetrics metrics(agentName);
  for (;;) {
    std::optional<ticker::Tick> t = co_await ticks.Receive();
    // A closed tick queue ends the task; no sample follows.
    if (!t) co_return;
    Sample s = metrics.Take(traffic(), host, TickTs(*t));
    co_await out.Send(std::move(s));
    // The check-in comes only after the sample has been handed to the queue.
    state->Ok();
  }
}

MissedTicks::MissedTicks(std::string_view agentName, std::vector<std::shared_ptr<ticker::Ticker>> tickers)
    : agent_(ScrubMetricNameComponent(agentName)), running_(tickers.size()) {
  for (auto& t : tickers) watched_.push_back(Watched{std::move(t), 0, false});
}

std::optional<Sample> MissedTicks::Check(uint64_t host, Ts ts) {
  Sample s{host, ts, {}};
  int64_t sum = 0;
  for (Watched& w : watched_) {
    const int64_t dropped = w.ticker->Dropped();
    // Each ticker is counted as stopped once; when it is the last running one, the whole check
    // yields nothing, and the caller ends.
    if (!w.stopped && w.ticker->Stopped()) {
      w.stopped = true;
      if (running_ <= 1) return std::nullopt;
      --running_;
    }
    // Per-subscriber gauges go out only for a ticker whose dropped total changed since the last
    // check; the total counter below goes out on every check.
    if (dropped != w.lastDropped) {
      w.lastDropped = dropped;
      for (const auto& [name, count] : w.ticker->DroppedDetails()) {
        if (count == 0 || name == "ticker") continue;  // "ticker" is the total
        const std::string subscriber = ScrubMetricNameComponent(name);
        // A name that scrubs to nothing would give a malformed metric path, so it is skipped.
        if (subscriber.empty()) continue;
        Put(s, "agents." + agent_ + "." + subscriber + ".dropped_ticks", static_cast<double>(count), 'g');
      }
    }
    sum += dropped;
  }
  Put(s, "agents." + agent_ + ".dropped_ticks", static_cast<double>(sum), 'c');
  return s;
}

asio::awaitable<void> GetMissedMultiticks(Queue<Sample> out, uint64_t host, std::string agentName,
                                          std::vector<std::shared_ptr<ticker::Ticker>> tickers) {
  MissedTicks missed(agentName, std::move(tickers));
  // A timer of its own: the shared ticker is what is being watched.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The deadlines are absolute. A late wake-up does not push later checks back: missed deadlines
  // fire at once until the loop has caught up.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    std::optional<Sample> s = missed.Check(host, Ts::Now());
    if (!s) co_return;
    co_await out.Send(std::move(*s));
  }
}

std::pair<std::string, hb::Error> GetOsRelease(const std::string& path) {
  // The buffer holds 256 bytes. On a read error the result is an empty string with the error.
  FileReader reader(256);
  std::string_view content;
  if (hb::Error err = reader.Read(path, content)) return {"", err};
  return {std::string(FirstLine(content)), {}};
}

namespace {

// Hexadecimal digits as bytes; nothing when the text is not whole bytes of
// hexadecimal digits.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  // An odd length cannot be whole bytes; for example "2a" gives hi 2, lo 10, so the byte is 42.
  if (s.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = digit(s[i]);
    const int lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

constexpr std::string_view kCapEff = "CapEff:";

}  // namespace

bool HasPrivilege(uint8_t level, uid_t euid, std::optional<std::string_view> status) {
  if (level == static_cast<uint8_t>(Privilege::None)) return true;
  if (euid == 0) return true;
  // Only raw network access can come from a capability. Any other level needs root, as does a
  // missing status text.
  if (level != static_cast<uint8_t>(Privilege::RawNetwork) || !status) return false;
  Lines lines(*status);
  for (std::string_view line; lines.Next(line);) {
    if (line.substr(0, kCapEff.size()) != kCapEff) continue;
    const std::optional<std::vector<uint8_t>> mask = DecodeHex(TrimSpace(line.substr(kCapEff.size())));
    // A CapEff line whose value is not hexadecimal is passed over, and the search goes on through
    // later lines.
    if (!mask) continue;
    // Capability 13 (raw sockets) of the big-endian mask.
    return mask->size() >= 2 && ((*mask)[mask->size() - 2] & 0x20) != 0;
  }
  // No usable CapEff line: the privilege is not granted.
  return false;
}

bool CurrentProcessHasPrivileges(uint8_t level) {
  const uid_t euid = ::geteuid();
  // The status file is read only when its capabilities could change the answer.
  if (level != static_cast<uint8_t>(Privilege::RawNetwork) || euid == 0) return HasPrivilege(level, euid, {});
  FileReader reader(2048);
  std::string_view status;
  // A status file that cannot be read denies the privilege.
  if (reader.Read("/proc/" + std::to_string(::getpid()) + "/status", status)) return false;
  return HasPrivilege(level, euid, status);
}

}  // namespace hb::collectors
