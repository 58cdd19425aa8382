/*
 * Runs the agent: Run reads the configuration, takes the per-host process lock, starts a
 * one-second ticker and the signal handler, reports start-up to the API, starts every long-lived
 * task and then waits forever. Most tasks go through GoRobust and RunWithSetup, which wrap work in
 * the robust runner with the shared robustOptions, an optional status check-in and an optional
 * ticker subscription. Collectors write to `samples` or `samplesOut`; event detection is handed
 * both, and the aggregator sender is handed `samplesOut`. Run puts one token in detectEventsExited
 * and sendToAggrExited, which their Start methods take out, so ShutDown can close the queues in
 * order and wait for both tasks.
 */
#include "agent/agent.hpp"

#include "api/client.hpp"
#include "api/services.hpp"

#include "common/paths.hpp"
#include "log/log.hpp"
#include "agent/build_info.hpp"
#include "agent/process_lock.hpp"
#include "aggregator/sender.hpp"
#include "cloud/gcloud_monitor.hpp"
#include "collectors/self.hpp"
#include "collectors/table.hpp"
#include "events/oom.hpp"
#include "events/pipeline.hpp"
#include "faults/tracker.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "status/profile.hpp"
#include "status/send.hpp"
#include "status/variables.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace hb::agent {

// Each call copies robustOptions as they stand, so it must come after Run has set them.
void Agent::GoRobust(const std::string& name, robustly::WorkFunction fn) {
  // The coroutine takes fn and the options as parameters rather than captures: parameters are
  // moved into the coroutine frame, while the lambda object itself is gone once Spawn has its
  // awaitable.
  Spawn(ex,
        [](robustly::WorkFunction fn, robustly::RunOptions o) -> asio::awaitable<void> {
          co_await robustly::Run(std::move(fn), std::move(o));
        }(std::move(fn), robustOptions),
        name);
}

asio::awaitable<void> Agent::RunWithSetup(TaskSetup setup, TaskWork work) {
  std::shared_ptr<status::State> state;
  // Checkin::None leaves state null, and the work must accept a null state; StartWithTimeout
  // passes setup.timeout on.
  if (setup.checkin == Checkin::Start) state = status::Start(setup.checkinName);
  if (setup.checkin == Checkin::StartWithTimeout) {
    state = status::StartWithTimeout(ex, setup.checkinName, setup.timeout);
  }
  std::shared_ptr<ticker::Subscriber> sub;
  // An empty subscription name means the task takes no ticks from oneSec.
  if (!setup.subscription.empty()) {
    sub = setup.drySubscription ? oneSec->DrySubscribe(setup.subscription) : oneSec->Subscribe(setup.subscription);
  }
  // With a subscription this queue is replaced by the subscriber's; without one it is closed at
  // once, so work that reads ticks sees the end immediately instead of waiting forever.
  Queue<ticker::Tick> ticks(1);
  if (sub) {
    ticks = sub->C();
  } else {
    ticks.Close();
  }

  std::exception_ptr failure;
  // The exception is held rather than let through, so that the unsubscribe and the check-in exit
  // below still run.
  try {
    co_await work(ticks, state);
  } catch (...) {
    failure = std::current_exception();
  }
  if (sub) sub->Unsubscribe();
  // A failed run reports through ExitOnFailure, a normal one through Exit.
  if (state) failure ? status::ExitOnFailure(*state) : state->Exit();
  if (failure) std::rethrow_exception(failure);  // the robust runner's business
}

// Each wait is first named in the slot. The order matters: the ticker is stopped and its finish
// awaited before `samples` is closed; event detection, which is handed `samplesOut`, must exit
// before `samplesOut` is closed; and last the sender must give back its token. A task never
// started still has Run's token in its channel, so its receive returns at once.
asio::awaitable<bool> Agent::ShutDown(int, WaitSlot& slot) {
  slot.Set("oneSec");
  oneSec->Stop();
  co_await oneSec->FinishCh().Wait();
  samples.Close();
  slot.Set("detectEventsExited");
  co_await detectEventsExited.Receive();
  samplesOut.Close();
  slot.Set("sendToAggrExited");
  co_await sendToAggrExited.Receive();
  co_return true;
}

// Copies each current option's value, source and sensitive flag into one report; a failed reply is
// only logged, so start-up goes on without it.
asio::awaitable<void> Agent::ReportConfig() {
  api::ConfigData data;
  for (const auto& [name, opt] : cfg.CurrentConfig()) {
    api::ConfigElem elem;
    elem.Value = opt.Value;
    elem.Source = opt.Source;
    elem.Sensitive = opt.Sensitive;
    data.Elems.emplace(name, std::move(elem));
  }
  api::Reply reply = co_await settings.api->Agents.ReportConfig(settings.hostId, cfg.Name, std::move(data));
  if (reply.err) log::Warnf("can't report config to API: %s", reply.err.Text());
}

namespace {

// Joined with single spaces in square brackets, as lists are printed in logs.
std::string ListText(const std::vector<std::string>& items) {
  // Example: {"a", "b"} gives "[a b]"; an empty list gives "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? " " : "") + items[i];
  return text + "]";
}

// Tests shorten the check-in minute with __HB_TEST_CHECKIN_PERIOD (seconds).
uint32_t CheckinPeriod() {
  // Unset or empty gives 60 seconds. strtol stops at the first non-digit, so "15s" gives 15, while
  // "abc", "0" or "-5" fall back to 60.
  const char* v = std::getenv("__HB_TEST_CHECKIN_PERIOD");
  if (v == nullptr || *v == '\0') return 60;
  const long p = std::strtol(v, nullptr, 10);
  return p > 0 ? static_cast<uint32_t>(p) : 60;
}

// Tests shorten the host-variables delays with __HB_TEST_VARS_TIMING: "first
// ticks, least retry ticks, retry spread".
status::VarsTiming VarsTiming() {
  status::VarsTiming t;
  const char* v = std::getenv("__HB_TEST_VARS_TIMING");
  if (v == nullptr || *v == '\0') return t;
  long first = 0, least = 0, spread = 0;
  // All three numbers must parse, with first > 0, least >= first and spread >= 0, or the defaults
  // stay: "2,5,3" is taken, while "5,2,3" and "2,5" are not.
  if (std::sscanf(v, "%ld,%ld,%ld", &first, &least, &spread) == 3 && first > 0 && least >= first && spread >= 0) {
    t = {first, least, spread};
  }
  return t;
}

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable and an empty one both come back as an empty string.
  return v ? v : "";
}

// The Google monitor's endpoints and timing. Tests point it at a stand-in
// with __HB_TEST_GCLOUD_API (the Monitoring API's base URL) and
// __HB_TEST_GCLOUD_TOKEN_URL (the user-credentials token endpoint), beside
// GCE_METADATA_HOST, and shorten its minute with __HB_TEST_GCLOUD_TIMING:
// "poll seconds,sender seconds,release delay seconds".
gcloud::MonitorOptions GoogleMonitorOptions(uint64_t host) {
  gcloud::MonitorOptions o;
  o.hostId = host;
  o.resource = {"", gcloud::MonitoredResourceType::ComputeInstance, ""};
  o.getenv = Getenv;
  o.endpoints = gcloud::EndpointsFromEnvironment(Getenv);
  // Test overrides apply only when the variable is non-empty.
  if (std::string api = Getenv("__HB_TEST_GCLOUD_API"); !api.empty()) o.endpoints.monitoringBase = api;
  if (std::string url = Getenv("__HB_TEST_GCLOUD_TOKEN_URL"); !url.empty()) o.endpoints.userTokenUrl = url;
  long poll = 0, sender = 0, delay = 0;
  // All three fields must parse, with poll and sender above zero and delay not negative, or the
  // MonitorOptions defaults stay; "10,20,0" gives a 10 s poll, a 20 s sender period and no release
  // delay.
  if (std::sscanf(Getenv("__HB_TEST_GCLOUD_TIMING").c_str(), "%ld,%ld,%ld", &poll, &sender, &delay) == 3 && poll > 0 &&
      sender > 0 && delay >= 0) {
    o.timing.pollPeriod = std::chrono::seconds(poll);
    o.timing.senderPeriod = std::chrono::seconds(sender);
    o.timing.releaseDelay = std::chrono::seconds(delay);
  }
  return o;
}

// Ends the cloud-monitoring context once `oneSec` stops.
asio::awaitable<void> CancelOnStop(Signal stopped, Signal cloudContext) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever comes first ends the wait: the ticker's stop, or the context closed elsewhere, such
  // as by RunGoogleMonitor on its return. Either way this coroutine does not outlive the monitor.
  co_await (stopped.Wait() || cloudContext.Wait());
  cloudContext.Close();
}

asio::awaitable<void> RunGoogleMonitor(Signal cloudContext, gcloud::MonitorOptions o, Queue<Sample> out,
                                       std::shared_ptr<status::State> state) {
  Error err = co_await gcloud::Monitor(cloudContext, std::move(o), std::move(out), std::move(state));
  if (!err) {
    log::Println("StackDriver exited");
  } else if (err.Text().find("could not find default credentials") != std::string::npos) {
    log::Println("StackDriver failed:", err);  // not on Google Cloud: nothing to report
  } else {
    log::Warnln("StackDriver failed:", err);
  }
  // Closing the context on every exit also ends CancelOnStop.
  cloudContext.Close();
}

asio::awaitable<void> UploadProfiles(std::shared_ptr<api::Client> client, uint64_t host, std::string option) {
  Error err = co_await status::Profile(std::move(client), host, kAgentName, std::move(option));
  log::Println(err);
}

asio::awaitable<void> CheckinLoop(std::string token, uint64_t host, Queue<ticker::Tick> ticks,
                                  std::shared_ptr<status::State>) {
  // The check-in state is ignored; ticks come from the "SendLoop" subscription set up in
  // StartCheckinLoop.
  co_await status::SendLoop(std::move(token), host, std::move(ticks), CheckinPeriod());
}

asio::awaitable<void> SendSamples(Agent* a) {
  // The URIs are read from settings each time the runner starts this, which is after Run has
  // replaced {RUNDIR} in them.
  co_await aggregator::SendToAggregator(a->settings.aggrUri.Items(), a->settings.aggrBinProto, kAgentName,
                                        a->samplesOut, a->sendToAggrExited);
}

asio::awaitable<void> Collect(const collectors::CollectorRow* row, collectors::CollectorContext ctx,
                              Queue<Sample> out, Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state) {
  // A new collector is made on each run, so a restart by the robust runner starts from fresh
  // collector state.
  std::unique_ptr<collectors::Collector> collector = row->make(ctx);
  co_await collectors::RunCollector(std::move(out), std::move(ticks), std::move(state), std::move(collector));
}

// Closes `detectEventsExited` only when detection returns normally: after a
// failure the robust runner starts it again, and shutdown waits for that run.
asio::awaitable<void> DetectEvents(Agent* a, std::shared_ptr<status::State> state) {
  events::DetectOptions options;
  options.hostId = a->settings.hostId;
  options.disableDiskFaultDetection = a->settings.disableDiskFaultDetection;
  options.diskFullThresholdWarn = a->settings.diskFullThresholdWarn;
  options.diskFullThresholdCrit = a->settings.diskFullThresholdCrit;
  // A function rather than a value, so each call reads the setting as it is at that moment.
  options.duplicateEventDelay = [a] { return a->settings.duplicateEventDelay; };
  options.api = a->settings.api;
  co_await events::DetectEvents(a->faultsToSend, a->samples, a->samplesOut, std::move(state), std::move(options));
  a->detectEventsExited.Close();
}

}  // namespace

void Agent::StartEventDetection() {
  // Takes out the token Run put in, so ShutDown's receive waits for DetectEvents to close the
  // channel. The empty subscription gives the work a closed ticks queue.
  detectEventsExited.TryReceive();
  TaskSetup setup{"detectEvents", Checkin::StartWithTimeout, std::chrono::nanoseconds::zero(), ""};
  TaskWork work = [this](Queue<ticker::Tick>, std::shared_ptr<status::State> state) {
    return DetectEvents(this, std::move(state));
  };
  GoRobust("detectEvents", [this, setup, work] { return RunWithSetup(setup, work); });
}

void Agent::StartOomWatcher() {
  // Spawned directly rather than through GoRobust, so it is not restarted if it ends; it watches
  // oneSec's stop channel.
  if (!settings.enableOomEvents) return;
  Spawn(ex, events::DetectOomEvents(settings.api, settings.hostId, oneSec->StopCh()), "detectOomEvents");
}

void Agent::StartVariablesReporter(std::map<std::string, std::string> extra) {
  const collectors::Roots roots;
  // Timing comes from __HB_TEST_VARS_TIMING when that value is valid, and from the defaults
  // otherwise.
  const status::VarsTiming timing = VarsTiming();
  Spawn(ex, status::ReportHostVariables(settings.api, std::move(extra), settings.hostId, oneSec, roots, timing),
        "SendVarsToAPI");
}

void Agent::StartCheckinLoop() {
  // Checkin::None, so the work gets a null state; ticks come from the "SendLoop" subscription.
  TaskSetup setup{"", Checkin::None, std::chrono::nanoseconds::zero(), "SendLoop"};
  TaskWork work = [this](Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state) {
    return CheckinLoop(settings.apiToken, settings.hostId, std::move(ticks), std::move(state));
  };
  GoRobust("SendLoop", [this, setup, work] { return RunWithSetup(setup, work); });
}

// The aggregator sender. Its token is out while it runs; it puts one back
// when it returns, which is what shutdown waits for.
void Agent::StartSender() {
  // If the token were left in, ShutDown's receive would return before the sender had finished.
  sendToAggrExited.TryReceive();
  GoRobust("SendToAggregator", [this] { return SendSamples(this); });
}

void Agent::StartCollector(const collectors::CollectorRow& row) {
  TaskSetup setup{row.CheckinName(), Checkin::StartWithTimeout, std::chrono::nanoseconds::zero(),
                  std::string(row.function)};
  // Process options are copied from settings at this point and captured by value, so later changes
  // to settings do not reach running collectors.
  collectors::CollectorContext ctx{settings.hostId, collectors::Roots{}, collectors::WarnLogger()};
  ctx.process.maxProcesses = settings.maxProcesses;
  ctx.process.descriptors = static_cast<process::DescriptorPolicy>(settings.fileDescriptorPolicy);
  ctx.process.enableCtxtRanking = settings.enableCtxtRanking;
  ctx.process.disableSystemMetrics = settings.disableSystemMetrics;
  // Collectors whose output is Samples feed `samples`, which event detection is handed; the rest
  // write straight to `samplesOut`.
  Queue<Sample> out = row.output == collectors::Output::Samples ? samples : samplesOut;
  // The work keeps a pointer to the table row, so the row must outlive every restart of this task.
  const collectors::CollectorRow* r = &row;
  TaskWork work = [r, ctx, out](Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state) {
    return Collect(r, ctx, out, std::move(ticks), std::move(state));
  };
  GoRobust(std::string(row.function), [this, setup, work] { return RunWithSetup(setup, work); });
}

// The agent's own figures: the ticks the shared ticker's subscribers missed
// and the traffic to the API.
void Agent::StartSelfMetrics() {
  // Checks in without a timeout and ignores its ticks; the only ticker watched is oneSec.
  TaskSetup missed{"sys.GetMissedMultiticks", Checkin::Start, std::chrono::nanoseconds::zero(),
                   "GetMissedMultiticks", true};
  TaskWork missedWork = [this](Queue<ticker::Tick>, std::shared_ptr<status::State>) {
    std::vector<std::shared_ptr<ticker::Ticker>> watched{oneSec};
    std::string name = kAgentName;
    return collectors::GetMissedMultiticks(samplesOut, settings.hostId, std::move(name), std::move(watched));
  };
  GoRobust("GetMissedMultiticks", [this, missed, missedWork] { return RunWithSetup(missed, missedWork); });

  TaskSetup traffic{"GetApiTraffic", Checkin::StartWithTimeout, std::chrono::nanoseconds::zero(), "GetApiTraffic"};
  TaskWork trafficWork = [this](Queue<ticker::Tick> ticks, std::shared_ptr<status::State> state) {
    // Each call takes a fresh snapshot of the API client's request and byte counts.
    collectors::ApiTrafficFunc stats = [] {
      api::Stats s = api::GetStats();
      return collectors::ApiTraffic{s.requests, s.bytes, std::move(s.bytesSent)};
    };
    std::string name = kAgentName;
    return collectors::GetApiTraffic(samplesOut, settings.hostId, std::move(name), std::move(ticks), std::move(state),
                                     std::move(stats));
  };
  GoRobust("GetApiTraffic", [this, traffic, trafficWork] { return RunWithSetup(traffic, trafficWork); });
}

void Agent::StartGoogleMonitor() {
  // The same cloudContext goes to CancelOnStop and to the monitor, so either the ticker's stop or
  // the monitor's return ends both.
  Signal cloudContext;
  Spawn(ex, CancelOnStop(oneSec->StopCh(), cloudContext), "cloudMonitoringContext");
  // Its check-in uses a 360-second timeout, where every other task here passes zero.
  TaskSetup setup{"StackDriver", Checkin::StartWithTimeout, std::chrono::seconds(360), "StackDriver", true};
  TaskWork work = [this, cloudContext](Queue<ticker::Tick>, std::shared_ptr<status::State> state) {
    return RunGoogleMonitor(cloudContext, GoogleMonitorOptions(settings.hostId), samplesOut, std::move(state));
  };
  // Spawned without GoRobust, so the monitor runs once and is not restarted after it returns or
  // fails.
  Spawn(ex, RunWithSetup(setup, work), "StackDriver");
}

void Agent::StartCollectors(bool systemMetrics) {
  // Run calls this with false first, and with true only when system metrics are enabled.
  for (const auto& row : collectors::CollectorTable()) {
    if (row.systemMetrics == systemMetrics) StartCollector(row);
  }
}

void Agent::StartFaultTracker() {
  status::StartWithTimeout(ex, "faultTracker.Start", std::chrono::nanoseconds::zero());
  faultTracker = std::make_shared<faults::Tracker>();
  faultTracker->NotifyDir = settings.logDir;
  faultTracker->Interlude = settings.faultInterlude;
  faultTracker->FaultFileName = std::string(kAgentName) + "-%s.fault";
  faultTracker->Host = settings.hostId;
  faultTracker->AgentName = kAgentName;
  // Two separate subscriptions to oneSec. faultsToSend is also handed to event detection, which
  // Run starts right after this.
  faultTracker->Start(ex, oneSec->Subscribe("faultTracker1"), oneSec->Subscribe("faultTracker2"), faultsToSend,
                      faultNotifications);
}

asio::awaitable<void> Agent::Run(int argc, char** argv) {
  // Seeds rand from the wall clock, so each run draws a different sequence.
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));

  Settings& s = settings;
  // Settings are filled in before anything else reads them.
  co_await configInit(cfg, s, argc, argv);

  // A supervisor's child skips the lock. The lock name is "<agent>_<host id>"; a true result means
  // the lock could not be taken, and _exit(5) ends the process without running destructors or
  // atexit handlers.
  if (!IsSupervisorChild()) {
    std::string name = log::Sprintf("%s_%d", kAgentName, s.hostId);
    if (LockProcess(s.lockDir, name)) {
      std::fputs("another instance appears to be running\n", stderr);
      std::fflush(stderr);
      _exit(5);
    }
  }

  // Set before any GoRobust call, since each call copies robustOptions when it spawns.
  robustOptions.RateLimit = s.robustRate;
  robustOptions.Timeout = s.robustTimeout;
  robustOptions.RetryDelay = std::chrono::nanoseconds::zero();
  robustOptions.PrintStack = true;
  robustOptions.Logger = [](const std::string& line) { log::Warnln(line); };

  // The URIs are printed before {RUNDIR} is replaced further down.
  log::Printf("%s version %s starting, sending to %v", kAgentName, kVersion, ListText(s.aggrUri.Items()));

  // The ticker comes first, because the signal handler's cleanup, every subscription and ShutDown
  // use oneSec.
  oneSec = ticker::New(ex, std::chrono::seconds(1), std::chrono::seconds(1));
  // One token each, so that ShutDown's receive returns at once for a task that is never started,
  // such as event detection when system metrics are disabled.
  detectEventsExited.TrySend(1);
  sendToAggrExited.TrySend(1);

  ExitHandlerOptions exitOptions;
  exitOptions.sendShutdownEvent = [api = s.api, host = s.hostId](std::string message) {
    return status::SendShutdownEvent(api, host, std::move(message));
  };
  exitOptions.agentName = kAgentName;
  exitOptions.version = kVersion;
  // ShutDown is the cleanup the signal handler runs.
  exitOptions.cleanup = [this](int signo, WaitSlot& slot) { return ShutDown(signo, slot); };
  Spawn(ex, HandleStandardSignals(ex, std::move(exitOptions)), "signals");

  auto [release, releaseErr] = collectors::GetOsRelease();
  log::Println("OS:", "linux", release);
  // Admin rights are checked first; the debug privilege is checked only when admin rights are
  // present.
  if (!collectors::CurrentProcessHasPrivileges(static_cast<uint8_t>(collectors::Privilege::Admin))) {
    log::Warnln("running as non-root/admin");
  } else if (!collectors::CurrentProcessHasPrivileges(static_cast<uint8_t>(collectors::Privilege::Debug))) {
    log::Warnln("could not acquire SeDebugPrivilege, won't be able to get stats for protected processes");
  }

  // Lets tests make start-up fail at this point, with the ticker and the
  // signal handler running, to check that such a failure ends the process.
  if (const char* v = std::getenv("__HB_TEST_STARTUP_FAILURE"); v != nullptr && *v != '\0') {
    throw std::runtime_error(std::string("start-up failure requested by __HB_TEST_STARTUP_FAILURE=") + v);
  }

  // Awaited, not spawned, so the config report finishes before status reporting starts.
  if (s.fetchConfig) co_await ReportConfig();

  if (!s.profiling.empty()) Spawn(ex, UploadProfiles(s.api, s.hostId, s.profiling), "profiling");

  // Status setup must come before the first status send and the start-up event, which follow in
  // that order.
  status::Setup(kAgentName, kVersion, kBuildVersion, s.api);
  co_await status::Send(s.hostId);
  co_await status::SendStartupEvent(s.api, s.hostId, kAgentName, kVersion);

  // Done before StartSender, whose runs read s.aggrUri.
  auto uris = common::ReplacePathPartSlice(s.aggrUri.Items(), "{RUNDIR}", s.runDir);
  s.aggrUri = config::StringSlice(uris);

  StartCheckinLoop();
  StartSender();
  StartSelfMetrics();
  StartOomWatcher();
  StartCollectors(false);
  StartGoogleMonitor();
  // With system metrics off, the variables reporter gets no extras and the wait below never ends.
  // The system collectors, the fault tracker, event detection and every later step never run.
  if (s.disableSystemMetrics) {
    log::Println("System metrics disabled");
    StartVariablesReporter({});
    co_await Signal().Wait();
  }
  StartCollectors(true);
  StartFaultTracker();
  StartEventDetection();

  // getpwuid leaves errno unchanged when the user is simply not found, so clearing it first lets
  // the code tell that case ("unknown user") apart from a real error.
  errno = 0;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name[0] != '\0') {
    hostVariables["osUsername"] = pw->pw_name;
  } else {
    log::Warnf("cannot determine current user: %#v / %v", pw ? "user record with empty name" : "<nil>",
               errno ? Error::FromErrno("getpwuid", errno) : Error("unknown user"));
  }

  // Checked only after the tasks have started; any value other than "merge" or "mirror" ends in
  // Fatalf.
  if (s.tagsSyncMode != "merge" && s.tagsSyncMode != "mirror") {
    log::Fatalf("Illegal value for --tags-sync-mode: %q", s.tagsSyncMode);
  }

  // Receives the osUsername found above, when one was found.
  StartVariablesReporter(hostVariables);

  // Blocks for good: the process ends through the exit handler or a fatal
  // exit.
  co_await Signal().Wait();
}

}  // namespace hb::agent
