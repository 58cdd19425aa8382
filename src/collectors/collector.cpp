/*
 * Holds the collector plumbing every collector uses: the start-up file check, FileCollector's
 * read, the default Tick and Collect built on CollectOnce, and RunCollector. RunCollector gets
 * each run either from the tick queue or from the collector's throttler, awaits Collect, sends the
 * outcome's samples and then reports to the check-in state.
 */
#include "collectors/collector.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>

#include "collectors/throttler.hpp"
#include "log/log.hpp"

namespace hb::collectors {

bool validStatFile(std::string_view name, const std::string& path) {
  struct ::stat st;
  // Only ENOENT counts as "does not exist". Other stat failures fall through to the read, which
  // logs its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    hb::log::Printf("%s: %s does not exist; exiting", name, path);
    return false;
  }
  FileReader reader;
  std::string_view content;
  if (hb::Error err = reader.Read(path, content)) {
    hb::log::Printf("%s: cannot read %s; exiting: %v", name, path, err);
    return false;
  }
  if (content.empty()) {
    hb::log::Printf("%s: %s is empty; exiting", name, path);
    return false;
  }
  return true;
}

FileCollector::FileCollector(std::string path, std::size_t bufferSize, std::string openPrefix,
                             std::string parsePrefix, const ExpLogFunc& log)
    : path_(std::move(path)),
      reader_(bufferSize),
      openLog_(NewExpLogger(std::move(openPrefix), kMaxFailCount, log)),
      parseLog_(NewExpLogger(std::move(parsePrefix), kMaxFailCount, log)) {}

bool FileCollector::read(Time t, std::string_view& content) {
  if (hb::Error err = reader_.Read(path_, content)) {
    // A read failure goes to the open logger with the tick time. A good read then resets that
    // logger.
    openLog_->VerifyNoError(t, err);
    return false;
  }
  openLog_->Reset();
  return true;
}

// When CollectOnce yields nothing, the report stays at TickOutcome's default of Error.
TickOutcome Collector::Tick(Time tick) {
  TickOutcome o;
  if (std::optional<Sample> s = CollectOnce(tick)) {
    o.samples.push_back(std::move(*s));
    o.report = Report::Ok;
  }
  return o;
}

asio::awaitable<TickOutcome> Collector::Collect(Time tick) { co_return Tick(tick); }

namespace {

// Sends what a run produced and reports it; false when the collector gave up.
asio::awaitable<bool> Deliver(Queue<Sample>& out, status::State& state, TickOutcome outcome) {
  // Every sample is sent before the report, and each Send waits while the output queue is full.
  for (Sample& s : outcome.samples) co_await out.Send(std::move(s));
  // Report::None touches the state not at all.
  if (outcome.report == Report::Ok) state.Ok();
  if (outcome.report == Report::Warn) state.Warn("");
  if (outcome.report == Report::Error) state.Error("");
  // A finished outcome still has its samples and report delivered before the loop stops.
  co_return !outcome.finished;
}

}  // namespace

asio::awaitable<void> RunCollector(Queue<Sample> out, Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state,
                                   std::unique_ptr<Collector> collector) {
  // A failed Start returns before any check-in report.
  if (!collector->Start()) co_return;
  if (MAThrottler* throttler = collector->Throttler()) {
    // With a throttler, ticks only signal stopping. The throttler chooses when each run happens
    // and supplies its start time, and a true second member means stop.
    Signal stop = TickerToStopSignal(co_await asio::this_coro::executor, std::move(ticks));
    for (;;) {
      std::pair<Time, bool> run = co_await throttler->Throttle(stop);
      if (run.second) co_return;
      TickOutcome outcome = co_await collector->Collect(run.first);
      const bool goOn = co_await Deliver(out, *state, std::move(outcome));
      if (!goOn) co_return;
    }
  }
  // Without a throttler, there is one Collect per received tick, stamped with that tick; a closed
  // tick queue ends the task.
  for (;;) {
    std::optional<ticker::Tick> t = co_await ticks.Receive();
    if (!t) co_return;
    TickOutcome outcome = co_await collector->Collect(*t);
    const bool goOn = co_await Deliver(out, *state, std::move(outcome));
    if (!goOn) co_return;
  }
}

}  // namespace hb::collectors
