#include "agent/agent.hpp"

#include "api/client.hpp"
#include "api/services.hpp"

#include "common/paths.hpp"
#include "log/log.hpp"
#include "agent/process_lock.hpp"
#include "aggregator/sender.hpp"
#include "collectors/cpu.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace hb::agent {

void GoRobust(Shared& shared, const std::string& name, robustly::WorkFunction fn) {
  Spawn(shared.ex,
        [](robustly::WorkFunction fn, robustly::RunOptions o) -> asio::awaitable<void> {
          co_await robustly::Run(std::move(fn), std::move(o));
        }(std::move(fn), shared.robustOptions),
        name);
}

asio::awaitable<void> RunRow(Shared* shared, TaskRow row, RowWork work) {
  std::shared_ptr<status::State> state;
  if (row.checkin == Checkin::Start) state = status::Start(row.checkinName);
  if (row.checkin == Checkin::StartWithTimeout) {
    state = status::StartWithTimeout(shared->ex, row.checkinName, row.timeout);
  }
  std::shared_ptr<ticker::Subscriber> sub;
  if (!row.subscription.empty()) {
    sub = row.drySubscription ? shared->oneSec->DrySubscribe(row.subscription)
                              : shared->oneSec->Subscribe(row.subscription);
  }
  Queue<ticker::Tick> ticks(1);
  if (sub) {
    ticks = sub->C();
  } else {
    ticks.Close();
  }

  std::exception_ptr failure;
  try {
    co_await work(ticks, state);
  } catch (...) {
    failure = std::current_exception();
  }
  if (sub) sub->Unsubscribe();
  if (state) failure ? status::ExitOnFailure(*state) : state->Exit();
  if (failure) std::rethrow_exception(failure);  // the robust runner's business
}

asio::awaitable<bool> ShutDown(Shared* shared, int, WaitSlot& slot) {
  slot.Set("oneSec");
  shared->oneSec->Stop();
  co_await shared->oneSec->FinishCh().Wait();
  shared->samples.Close();
  slot.Set("detectEventsExited");
  co_await shared->detectEventsExited.Receive();
  shared->samplesOut.Close();
  slot.Set("sendToAggrExited");
  co_await shared->sendToAggrExited.Receive();
  co_return true;
}

namespace {

// The kernel release, up to its first line end.
std::pair<std::string, Error> GetOsRelease(const std::string& path = "/proc/sys/kernel/osrelease") {
  std::ifstream in(path);
  if (!in) return {"", Error::FromErrno("open " + path, errno)};
  std::string release;
  std::getline(in, release);
  return {release, {}};
}

// Joined with single spaces in square brackets, as lists are printed in logs.
std::string ListText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? " " : "") + items[i];
  return text + "]";
}

asio::awaitable<void> NoShutdownEvent(std::string) {
  // The shutdown event goes out through the check-in client once it exists.
  co_return;
}

// The collectors of the task table that share the wrapper's shape: a check-in
// state without time-out, a subscription of the function's name, samples out.
using Collector = asio::awaitable<void> (*)(Queue<Sample>, uint64_t, Queue<ticker::Tick>,
                                            std::shared_ptr<status::State>, std::string);

void StartCollector(Shared& shared, Queue<Sample> out, uint64_t host, const std::string& area,
                    const std::string& function, Collector collector, std::string path) {
  TaskRow row{area + "." + function, Checkin::StartWithTimeout, std::chrono::nanoseconds::zero(), function};
  RowWork work = [out, host, collector, path](Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state) {
    return collector(out, host, std::move(ticks), std::move(state), path);
  };
  Shared* sp = &shared;
  GoRobust(shared, function, [sp, row, work] { return RunRow(sp, row, work); });
}

asio::awaitable<void> SendSamples(Settings* s, Shared* shared) {
  co_await aggregator::SendToAggregator(s->aggrUri.Items(), s->aggrBinProto, kAgentName, shared->samplesOut,
                                        shared->sendToAggrExited);
}

// Rows 1 to 8 of the task table that exist, in table order.
void StartAgentTasks(Shared& shared, Settings& s) {
  // Row 2: the aggregator sender. Its token is out while it runs; it puts one
  // back when it returns, which is what shutdown waits for.
  shared.sendToAggrExited.TryReceive();
  Settings* sp = &s;
  Shared* shp = &shared;
  GoRobust(shared, "SendToAggregator", [sp, shp] { return SendSamples(sp, shp); });
}

// Rows 10 to 19 of the task table that exist, in table order.
void StartSystemTasks(Shared& shared, Settings& s) {
  // Rows 12, 13 and 17: the CPU-side collectors.
  StartCollector(shared, shared.samplesOut, s.hostId, "stats", "GetCpusFreq", collectors::GetCpusFreq,
                 "/proc/cpuinfo");
  StartCollector(shared, shared.samplesOut, s.hostId, "stats", "GetLoadavg", collectors::GetLoadavg,
                 "/proc/loadavg");
  StartCollector(shared, shared.samplesOut, s.hostId, "stats", "GetCpusStatus", collectors::GetCpusStatus,
                 "/proc/stat");
}

}  // namespace

asio::awaitable<void> ReportConfig(config::Config& cfg, const Settings& s) {
  api::ConfigData data;
  for (const auto& [name, opt] : cfg.CurrentConfig()) {
    api::ConfigElem elem;
    elem.Value = opt.Value;
    elem.Source = opt.Source;
    elem.Sensitive = opt.Sensitive;
    data.Elems.emplace(name, std::move(elem));
  }
  api::Reply reply = co_await s.api->Agents.ReportConfig(s.hostId, cfg.Name, std::move(data));
  if (reply.err) log::Warnf("can't report config to API: %s", reply.err.Text());
}

asio::awaitable<void> Main(int argc, char** argv) {
  auto ex = co_await asio::this_coro::executor;
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));

  static config::Config cfg;
  static Settings settings;
  Settings& s = settings;
  co_await configInit(cfg, s, argc, argv);

  if (!IsSupervisorChild()) {
    std::string name = log::Sprintf("%s_%d", kAgentName, s.hostId);
    if (LockProcess(s.lockDir, name)) {
      std::fputs("another instance appears to be running\n", stderr);
      std::fflush(stderr);
      _exit(5);
    }
  }

  static Shared* sharedObjects = new Shared(ex);  // lives as long as the process
  Shared& shared = *sharedObjects;
  shared.robustOptions.RateLimit = s.robustRate;
  shared.robustOptions.Timeout = s.robustTimeout;
  shared.robustOptions.RetryDelay = std::chrono::nanoseconds::zero();
  shared.robustOptions.PrintStack = true;
  shared.robustOptions.Logger = [](const std::string& line) { log::Warnln(line); };

  log::Printf("%s version %s starting, sending to %v", kAgentName, kVersion, ListText(s.aggrUri.Items()));

  shared.oneSec = ticker::New(ex, std::chrono::seconds(1), std::chrono::seconds(1));
  shared.detectEventsExited.TrySend(1);
  shared.sendToAggrExited.TrySend(1);

  ExitHandlerOptions exitOptions;
  exitOptions.sendShutdownEvent = NoShutdownEvent;
  exitOptions.agentName = kAgentName;
  exitOptions.version = kVersion;
  exitOptions.cleanup = [](int signo, WaitSlot& slot) { return ShutDown(sharedObjects, signo, slot); };
  Spawn(ex, HandleStandardSignals(std::move(exitOptions)), "signals");

  auto [release, releaseErr] = GetOsRelease();
  log::Println("OS:", "linux", release);
  if (::geteuid() != 0) log::Warnln("running as non-root/admin");

  if (s.fetchConfig) co_await ReportConfig(cfg, s);

  // The profile upload ("profiling") and the first check-in with the startup
  // event come here.

  auto uris = common::ReplacePathPartSlice(s.aggrUri.Items(), "{RUNDIR}", s.runDir);
  s.aggrUri = config::StringSlice(uris);

  StartAgentTasks(shared, s);
  if (s.disableSystemMetrics) {
    log::Println("System metrics disabled");
    co_await Signal().Wait();
  }
  StartSystemTasks(shared, s);

  errno = 0;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name[0] != '\0') {
    shared.hostVariables["osUsername"] = pw->pw_name;
  } else {
    log::Warnf("cannot determine current user: %#v / %v", pw ? "user record with empty name" : "<nil>",
               errno ? Error::FromErrno("getpwuid", errno) : Error("unknown user"));
  }

  if (s.tagsSyncMode != "merge" && s.tagsSyncMode != "mirror") {
    log::Fatalf("Illegal value for --tags-sync-mode: %q", s.tagsSyncMode);
  }

  // Blocks for good: the process ends through the exit handler or a fatal
  // exit.
  co_await Signal().Wait();
}

}  // namespace hb::agent
