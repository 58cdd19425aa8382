// The agent: start-up in its fixed order, the objects its tasks share, the
// wrapper every long-running task runs in and the shutdown procedure. `main`
// creates the one Agent and owns it.
#pragma once

#include "agent/exit_handler.hpp"
#include "agent/options.hpp"
#include "api/records.hpp"
#include "config/config.hpp"
#include "runtime/queue.hpp"
#include "runtime/robustly.hpp"
#include "status/checkin.hpp"
#include "telemetry/sample.hpp"
#include "ticker/ticker.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <string>

namespace hb::collectors {
struct CollectorRow;
}

namespace hb::faults {
class Tracker;
}

namespace hb::agent {

// How a task reports its health.
enum class Checkin { None, Start, StartWithTimeout };

// What surrounds a task's work: its check-in state and its ticker
// subscription.
struct TaskSetup {
  std::string checkinName;  // empty: the work function reports itself
  Checkin checkin = Checkin::None;
  std::chrono::nanoseconds timeout{0};
  std::string subscription;  // empty: none
  bool drySubscription = false;
};

// A task's work: gets its tick queue (closed for dry subscriptions and tasks
// without one) and its check-in state (null when it has none).
using TaskWork = std::function<asio::awaitable<void>(Queue<ticker::Tick> ticks,
                                                     std::shared_ptr<status::State> state)>;

class Agent {
 public:
  explicit Agent(const asio::any_io_executor& ex) : ex(ex) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start-up, then waiting for ever; the process ends through the stop
  // signals or a fatal exit. Options come from argv.
  asio::awaitable<void> Run(int argc, char** argv);

  // Starts fn on a task of its own under the robust runner with the agent's
  // robust options.
  void GoRobust(const std::string& name, robustly::WorkFunction fn);

  // The task wrapper: check-in state and subscription before the work, then
  // Exit and Unsubscribe after it, on every way out.
  asio::awaitable<void> RunWithSetup(TaskSetup setup, TaskWork work);

  // The shutdown procedure handed to the exit handler.
  asio::awaitable<bool> ShutDown(int signo, WaitSlot& slot);

  // Event detection between `samples` and `samplesOut`, on a task holding
  // the `detectEventsExited` token until `samples` is closed and drained.
  void StartEventDetection();

  // Sends the effective options, with their sources, to the service; a
  // failure is logged and start-up goes on.
  asio::awaitable<void> ReportConfig();

  asio::any_io_executor ex;
  config::Config cfg;
  Settings settings;
  std::shared_ptr<ticker::Ticker> oneSec;
  Queue<Sample> samples{400};
  Queue<Sample> samplesOut{400};
  // Each holds one token until its task starts; the task gives it back (or
  // closes the queue) when it returns, so shutdown waits only for tasks that
  // were started.
  Queue<int> detectEventsExited{1};
  Queue<int> sendToAggrExited{1};
  std::map<std::string, std::string> hostVariables;
  robustly::RunOptions robustOptions;
  // Disk stall faults as they begin, from event detection to the fault
  // tracker, and the tracker's acknowledgements of other agents' fault
  // files (nothing in this agent reads them).
  Queue<api::Event> faultsToSend{5};
  Queue<api::Event> faultNotifications{5};
  std::shared_ptr<faults::Tracker> faultTracker;

 private:
  void StartCheckinLoop();
  // The host-variables reporter, with these variables beside the inventory.
  void StartVariablesReporter(std::map<std::string, std::string> extra);
  void StartSender();
  void StartSelfMetrics();
  // Watches the kernel log for the OOM killer ("enable-oom-events").
  void StartOomWatcher();
  void StartCollector(const collectors::CollectorRow& row);
  // The Google Cloud Monitoring monitor of the agent's own instance, ended
  // when `oneSec` stops.
  void StartGoogleMonitor();
  // The rows that "disable-system-metrics" leaves out (systemMetrics), or
  // the others.
  void StartCollectors(bool systemMetrics);
  // The fault tracker on log-dir; its check-in state is never ended.
  void StartFaultTracker();
};

}  // namespace hb::agent
