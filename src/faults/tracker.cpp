#include "faults/tracker.hpp"

#include "faults/fault_files.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/robustly.hpp"
#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <set>
#include <utility>
#include <vector>

namespace hb::faults {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The fault directory may be on a slow or shared disk; its calls get a thread
// of their own so that they hold up neither the event loop nor the pool of
// the filesystem collectors. Never destroyed: calls may still be in flight at
// exit.
BlockingPool& faultFilePool() {
  static BlockingPool* pool = new BlockingPool(1);
  return *pool;
}

// A task body under the robust runner with its defaults.
asio::awaitable<void> runRobustly(robustly::WorkFunction fn) { co_await robustly::Run(std::move(fn)); }

}  // namespace

void Tracker::Start(const asio::any_io_executor& ex, std::shared_ptr<ticker::Subscriber> first,
                    std::shared_ptr<ticker::Subscriber> second, Queue<api::Event> inbound,
                    Queue<api::Event> outbound) {
  subs_ = second;
  auto self = shared_from_this();
  robustly::WorkFunction recorder = [self, first, second, inbound] {
    return recordFaults(self, first, second, inbound);
  };
  robustly::WorkFunction watcher = [self, first, second, outbound] {
    return detectFaults(self, first, second, outbound);
  };
  Spawn(ex, runRobustly(std::move(recorder)), "tracker.recordFaults");
  Spawn(ex, runRobustly(std::move(watcher)), "tracker.detectFaults");
}

void Tracker::Stop() {
  if (subs_) subs_->Nuke();
}

asio::awaitable<void> Tracker::recordFaults(std::shared_ptr<Tracker> self, std::shared_ptr<ticker::Subscriber> first,
                                            std::shared_ptr<ticker::Subscriber> second, Queue<api::Event> inbound) {
  auto state = status::Start("tracker.recordFaults");
  Queue<ticker::Tick> ticks = first->C();
  ticker::Tick now{};
  try {
    for (;;) {
      auto ticksNext = ticks.Receive();
      auto inboundNext = inbound.Receive();
      auto next = co_await (std::move(ticksNext) || std::move(inboundNext));
      if (next.index() == 0) {
        const auto& tick = std::get<0>(next);
        if (!tick) break;
        state->Ok();
        now = *tick;
        continue;
      }
      auto& event = std::get<1>(next);
      if (!event) break;
      co_await self->recordFault(*event, now);
      ++self->recorderPasses_;
    }
  } catch (...) {
    status::ExitOnFailure(*state);
    throw;
  }
  state->Exit();
  second->Nuke();
  first->Unsubscribe();
}

asio::awaitable<void> Tracker::recordFault(const api::Event& e, ticker::Tick now) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(e.Start));
  auto [text, encodeErr] = EncodeFaultFile(e);
  if (start + Interlude < now) {
    log::Debugf("fault is too old, ignoring: %s", text);
    co_return;
  }
  log::Debugf("fault is recent (%v now:%v): %s", robustly::FormatTime(start), robustly::FormatTime(now), text);
  if (encodeErr) {
    log::Warnln("can't encode fault:", encodeErr);
    co_return;
  }
  const std::string name = log::Sprintf(FaultFileName, e.UUID);
  const std::string dir = NotifyDir;
  // Pool calls get named functions: g++ 12 copies a non-trivial temporary
  // argument of a coroutine inside co_await bit by bit.
  const auto write = [dir, name, text = text] { return WriteFaultFile(dir, name, text); };
  Error err = co_await faultFilePool().Run(write);
  if (err) log::Warnln("can't write fault file:", err);
}

asio::awaitable<void> Tracker::detectFaults(std::shared_ptr<Tracker> self, std::shared_ptr<ticker::Subscriber> first,
                                            std::shared_ptr<ticker::Subscriber> second, Queue<api::Event> outbound) {
  auto state = status::Start("tracker.detectFaults");
  Queue<ticker::Tick> ticks = second->C();
  try {
    for (;;) {
      auto tick = co_await ticks.Receive();
      if (!tick) break;
      co_await self->watchOnce(*tick, outbound, *state);
      ++self->watcherPasses_;
    }
  } catch (...) {
    status::ExitOnFailure(*state);
    throw;
  }
  state->Exit();
  first->Nuke();
  second->Unsubscribe();
}

asio::awaitable<void> Tracker::watchOnce(ticker::Tick t, Queue<api::Event>& outbound, status::State& state) {
  const std::string dir = NotifyDir;
  const auto list = [dir] { return ListFaultFiles(dir); };
  auto [entries, listErr] = co_await faultFilePool().Run(list);
  if (listErr) {
    state.Error("");
    log::Warnln(listErr);
    co_return;
  }
  state.Ok();

  std::set<std::string> listed;
  for (const auto& entry : entries) {
    const std::string& name = entry.name;
    if (name.find(AgentName) != std::string::npos) continue;
    listed.insert(name);

    auto seen = FaultsSeen.find(name);
    if (seen == FaultsSeen.end()) {
      FaultsSeen.emplace(name, t);
      if (entry.modified < t - Interlude) continue;  // stale: only recorded
      const auto read = [dir, name] { return ReadFaultFile(dir, name); };
      auto [text, readErr] = co_await faultFilePool().Run(read);
      if (readErr) {
        log::Warnln(readErr);
        continue;
      }
      auto [event, decodeErr] = DecodeFaultFile(text);
      if (decodeErr) {
        log::Warnf("Couldn't unmarshall JSON for fault file %v: %v", name, decodeErr);
        continue;
      }
      acknowledge(std::move(event), name, outbound);
    } else if (t - seen->second > kKeepSeen) {
      const auto remove = [dir, name] { return RemoveFaultFile(dir, name); };
      Error err = co_await faultFilePool().Run(remove);
      if (err) log::Debugln(err);
      FaultsSeen.erase(name);
    }
  }
  // Files that went away by other hands are forgotten too, so the map does
  // not grow with every file ever seen.
  std::erase_if(FaultsSeen, [&listed](const auto& kv) { return listed.count(kv.first) == 0; });
}

void Tracker::acknowledge(api::Event e, const std::string& name, Queue<api::Event>& outbound) {
  if (outbound.Closed()) return;
  if (!outbound.TrySend(e)) {
    // Nobody may be reading: the freshest notifications are worth keeping,
    // and forgetting the file instead would read it again on every tick
    // and never remove it.
    outbound.TryReceive();
    log::Debugln("couldn't send fault notification to channel, dropped the oldest");
    outbound.TrySend(std::move(e));
  }
  log::Println("acknowledged fault", name);
}

}  // namespace hb::faults
