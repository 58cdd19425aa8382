#include "aggregator/sender.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <random>
#include <span>
#include <stdexcept>
#include <variant>

#include "aggregator/client.hpp"
#include "aggregator/pacer.hpp"
#include "aggregator/wire.hpp"
#include "runtime/task.hpp"
#include "status/checkin.hpp"
#include "telemetry/scrub.hpp"

namespace hb::aggregator {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using asio::use_awaitable;

struct counters {
  uint64_t cntMetrics = 0;
  uint64_t cntBytes = 0;
  uint64_t cntWrites = 0;
  uint64_t cntWriteErrors = 0;
  Error lastErr;
  bool longNameLogged = false;  // the first dropped long name of a loop is logged
};

// The line formats of the three loops: statistics, then exiting.
struct loopLines {
  const char* stats;
  const char* exiting;
};

constexpr loopLines kTextLines{
    "SendToAggregator(%s): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)",
    "SendToAggregator(%s) (exiting): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)"};
constexpr loopLines kPacketLines{
    "sendGobsToAggregatorPacket(%s): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)",
    "sendGobsToAggregatorPacket(%s) (exiting): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last "
    "error: %v)"};
constexpr loopLines kStreamLines{
    "sendGobsToAggregatorStream(%s): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)",
    "sendGobsToAggregatorStream(%s) (exiting): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last "
    "error: %v)"};

void logCounters(log::LineWriter& lw, const char* format, const Client& client, const counters& c) {
  lw.Printf(format, client.Addr(), c.cntMetrics, c.cntBytes, c.cntWrites, c.cntWriteErrors, c.lastErr);
}

void logStats(log::LineWriter& lw, const char* format, const Client& client, counters& c) {
  logCounters(lw, format, client, c);
  const bool logged = c.longNameLogged;
  c = counters{};
  c.longNameLogged = logged;
}

// A timer that fires every period; ticks missed while the loop was busy are
// skipped, not caught up. Its wait may lose a race (||) without losing a
// tick: the expiry moves on only when a tick is taken.
class periodicTimer {
 public:
  periodicTimer(const asio::any_io_executor& ex, std::chrono::nanoseconds period)
      : timer_(ex, period), period_(period) {}

  asio::steady_timer& timer() { return timer_; }

  void Taken() {
    const auto now = asio::steady_timer::clock_type::now();
    auto next = timer_.expiry() + period_;
    if (next <= now) next += ((now - next) / period_ + 1) * period_;
    timer_.expires_at(next);
  }

 private:
  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
};

// What woke a loop besides a sample: its alternatives in the loops' waits
// have names, not positions.
struct statsDue {};
struct paceDue {};

template <class Due>
asio::awaitable<Due> expiry(periodicTimer& t) {
  co_await t.timer().async_wait(use_awaitable);
  co_return Due{};
}

// On every way out of a loop: close the client and give the token back. A
// token already there (left by an earlier run that failed) is enough for the
// shutdown, so a full queue is left as it is; this never waits.
struct loopExit {
  std::shared_ptr<Client> client;
  Queue<int> exitToken;
  ~loopExit() {
    if (client) client->Close();
    if (!exitToken.Closed()) exitToken.TrySend(1);
  }
};

void addSelfMetric(Sample& s, const std::string& name) {
  const auto n = s.GetNumMetrics();
  if (name.empty() || n == 0) return;
  s.Add(Specimen{name, static_cast<double>(n), kCountType});
}

asio::awaitable<std::shared_ptr<Client>> createClient(const std::string& uri, log::LineWriter& lw) {
  auto [client, err] = co_await NewClient("auto", uri);
  if (err) lw.Fatalln("unable to create client for", uri, ":", err);
  co_return client;
}

// The sample's observations, without those whose name the record's length
// byte cannot describe: they are dropped, not cut, since a cut name would
// report under a wrong metric.
std::vector<Observation> framableObservations(const Sample& s, counters& c, log::LineWriter& lw) {
  auto obs = s.GetObservations();
  std::erase_if(obs, [&](const Observation& o) {
    if (o.Name.size() <= kMaxNameLength) return false;
    c.lastErr = Error(log::Sprintf("metric name of %d bytes is too long for a frame", o.Name.size()));
    if (!c.longNameLogged) {
      lw.Printf("dropping metric %q: its name is %d bytes long, frames allow %d", o.Name, o.Name.size(),
                kMaxNameLength);
      c.longNameLogged = true;
    }
    return true;
  });
  return obs;
}

// Writes frames carrying obsCount observations and counts the outcome; a
// failed or short write resets the client so the next one reconnects.
asio::awaitable<void> writeGobs(Client& client, std::span<const uint8_t> frames, std::size_t obsCount,
                                counters& c) {
  ++c.cntWrites;
  const auto [n, err] = co_await client.Write(frames);
  if (err) {
    ++c.cntWriteErrors;
    c.lastErr = err;
    client.Reset();
  } else if (n != frames.size()) {
    ++c.cntWriteErrors;
    c.lastErr = Error(log::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes", obsCount,
                                   frames.size(), n));
    client.Reset();
  }
}

// Writes the sample's observations as frames of at most buf.size() bytes.
asio::awaitable<void> sendFrames(Client& client, const Sample& s, std::span<uint8_t> buf, counters& c,
                                 log::LineWriter& lw) {
  auto obs = framableObservations(s, c, lw);
  std::span<const Observation> rest(obs);
  while (!rest.empty()) {
    const auto [k, frame] = encodeObservationsBinbuf(rest, buf);
    if (k == 0) {
      c.lastErr = Error("encodeObservationsBinbuf returned 0");
      co_return;
    }
    c.cntMetrics += k;
    c.cntBytes += frame.size();
    co_await writeGobs(client, frame, k, c);
    rest = rest.subspan(k);
  }
}

// Appends the sample's frames (each at most buf.size() bytes) to batch and
// returns the number of observations they carry.
std::size_t appendFrames(const Sample& s, std::vector<uint8_t>& batch, std::span<uint8_t> buf, counters& c,
                         log::LineWriter& lw) {
  auto obs = framableObservations(s, c, lw);
  std::span<const Observation> rest(obs);
  std::size_t carried = 0;
  while (!rest.empty()) {
    const auto [k, frame] = encodeObservationsBinbuf(rest, buf);
    if (k == 0) {
      c.lastErr = Error("encodeObservationsBinbuf returned 0");
      break;
    }
    c.cntMetrics += k;
    c.cntBytes += frame.size();
    batch.insert(batch.end(), frame.begin(), frame.end());
    carried += k;
    rest = rest.subspan(k);
  }
  return carried;
}

// Samples already waiting when one is taken go out in the same write: the
// collectors of one tick queue theirs together, and one write instead of one
// per frame spares the aggregator as many wake-ups. Frames stay whole and in
// order on the stream, so the receiver sees the same bytes.
constexpr std::size_t kStreamBatchBytes = 64 * 1024;

asio::awaitable<void> sendGobsToAggregatorStream(Queue<Sample> samples, Client& client, std::string selfName,
                                                 log::LineWriter& lw) {
  counters c;
  std::vector<uint8_t> buf(kMaxStreamFrame);
  std::vector<uint8_t> batch;
  batch.reserve(kStreamBatchBytes + kMaxStreamFrame);
  periodicTimer stats(co_await asio::this_coro::executor, StatsInterval);
  for (;;) {
    auto ev = co_await (samples.Receive() || expiry<statsDue>(stats));
    if (std::holds_alternative<statsDue>(ev)) {
      logStats(lw, kStreamLines.stats, client, c);
      stats.Taken();
      continue;
    }
    auto s = std::get<0>(std::move(ev));
    if (!s) break;
    batch.clear();
    addSelfMetric(*s, selfName);
    std::size_t carried = appendFrames(*s, batch, buf, c, lw);
    while (batch.size() < kStreamBatchBytes) {
      auto more = samples.TryReceive();
      if (!more) break;
      addSelfMetric(*more, selfName);
      carried += appendFrames(*more, batch, buf, c, lw);
    }
    if (batch.empty()) continue;
    co_await writeGobs(client, batch, carried, c);
  }
  logCounters(lw, kStreamLines.exiting, client, c);
}

asio::awaitable<void> sendGobsToAggregatorPacket(Queue<Sample> samples, Client& client, std::string selfName,
                                                 log::LineWriter& lw) {
  using namespace std::chrono;
  counters c;
  std::vector<uint8_t> buf(kMaxDatagram);
  auto ex = co_await asio::this_coro::executor;
  periodicTimer stats(ex, StatsInterval);
  // Agents started at the same moment should not step in lock-step.
  std::mt19937_64 rng(static_cast<uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()));
  co_await Sleep(nanoseconds(std::uniform_int_distribution<int64_t>(0, pacer::kStep.count() - 1)(rng)));
  periodicTimer pace(ex, pacer::kStep);

  pacer p;
  std::vector<Sample> out;
  for (;;) {
    auto ev = co_await (samples.Receive() || expiry<paceDue>(pace) || expiry<statsDue>(stats));
    out.clear();
    if (std::holds_alternative<statsDue>(ev)) {
      logStats(lw, kPacketLines.stats, client, c);
      stats.Taken();
      continue;
    }
    if (std::holds_alternative<paceDue>(ev)) {
      pace.Taken();
      const auto since = system_clock::now().time_since_epoch();
      p.Tick(duration_cast<nanoseconds>(since - duration_cast<seconds>(since)), out);
    } else {
      auto s = std::get<0>(std::move(ev));
      if (!s) break;
      const auto now = system_clock::now();
      addSelfMetric(*s, selfName);
      p.Arrive(std::move(*s), now, out);
    }
    for (const auto& s : out) co_await sendFrames(client, s, buf, c, lw);
  }
  out.clear();
  p.Flush(out);
  for (const auto& s : out) co_await sendFrames(client, s, buf, c, lw);
  logCounters(lw, kPacketLines.exiting, client, c);
}

asio::awaitable<void> writePacket(Client& client, const std::string& buf, counters& c) {
  c.cntBytes += buf.size();
  ++c.cntWrites;
  const auto [n, err] =
      co_await client.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  if (err) {
    ++c.cntWriteErrors;
    c.lastErr = err;
  } else if (n < buf.size()) {
    ++c.cntWriteErrors;
    c.lastErr = Error(log::Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", buf.size(), n));
  }
}

}  // namespace

std::string selfMetricName(const std::string& agentName) {
  if (agentName.empty()) return {};
  return "agents." + ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

asio::awaitable<void> SendGobsToAggregator(Queue<Sample> samples, Queue<int> exitToken, std::string uri,
                                           std::string agentName, std::shared_ptr<log::LineWriter> logger) {
  loopExit guard{nullptr, exitToken};
  guard.client = co_await createClient(uri, *logger);
  if (guard.client->IsPacketOriented()) {
    co_await sendGobsToAggregatorPacket(samples, *guard.client, selfMetricName(agentName), *logger);
  } else {
    co_await sendGobsToAggregatorStream(samples, *guard.client, selfMetricName(agentName), *logger);
  }
}

asio::awaitable<void> SendToAggregator(Queue<Sample> samples, Queue<int> exitToken, std::string uri,
                                       std::string agentName, std::shared_ptr<log::LineWriter> logger) {
  loopExit guard{nullptr, exitToken};
  guard.client = co_await createClient(uri, *logger);
  Client& client = *guard.client;
  if (!client.IsPacketOriented()) throw std::logic_error("plain over unix socket not yet supported");
  const std::string selfName = selfMetricName(agentName);
  auto& lw = *logger;

  counters c;
  std::string buf;
  periodicTimer stats(co_await asio::this_coro::executor, StatsInterval);
  for (;;) {
    auto ev = co_await (samples.Receive() || expiry<statsDue>(stats));
    if (std::holds_alternative<statsDue>(ev)) {
      logStats(lw, kTextLines.stats, client, c);
      stats.Taken();
      continue;
    }
    auto s = std::get<0>(std::move(ev));
    if (!s) break;
    if (s->GetNumMetrics() == 0) continue;
    addSelfMetric(*s, selfName);
    buf.clear();
    for (const auto& o : s->GetObservations()) {
      encodeObservation(o, buf);
      ++c.cntMetrics;
      if (buf.size() >= kMaxDatagram) {
        co_await writePacket(client, buf, c);
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    if (!buf.empty()) co_await writePacket(client, buf, c);
  }
  logCounters(lw, kTextLines.exiting, client, c);
}

asio::awaitable<void> SendToAggregator(std::vector<std::string> uris, bool binProto, std::string agentName,
                                       Queue<Sample> samplesOut, Queue<int> exitToken) {
  auto state = status::Start("aggregator.SendToAggregator");
  UriChooser chooser(std::move(uris), UriChooser::Clock::now());
  while (const auto uri = chooser.Current()) {
    auto [client, err] = co_await NewClient("auto", *uri);
    if (!err) {
      err = (co_await client->Write({})).Err;
      client->Close();
    }
    if (!err) {
      log::Printf("Using aggregator URI %s", *uri);
      auto logger = log::CurrentWriter();
      std::exception_ptr failure;
      try {
        if (binProto) {
          co_await SendGobsToAggregator(samplesOut, exitToken, *uri, agentName, logger);
        } else {
          co_await SendToAggregator(samplesOut, exitToken, *uri, agentName, logger);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        status::ExitOnFailure(*state);
        std::rethrow_exception(failure);
      }
      state->Exit();
      co_return;
    }
    if (const auto pause = chooser.Failed(UriChooser::Clock::now())) {
      co_await Sleep(*pause);
    } else {
      log::Printf("Ignoring aggregator URI %s: %v", *uri, err);
    }
  }
  log::Fatalln("No valid aggregator URIs");
}

}  // namespace hb::aggregator
