// The agent's spine: start-up in its fixed order, the objects shared by the
// tasks, the task wrappers and the shutdown procedure.
#pragma once

#include "agent/exit_handler.hpp"
#include "agent/options.hpp"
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

namespace hb::agent {

// Created by start-up and alive until the process ends.
struct Shared {
  explicit Shared(const asio::any_io_executor& ex) : ex(ex) {}

  asio::any_io_executor ex;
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
};

// How a row of the task table reports its health.
enum class Checkin { None, Start, StartWithTimeout };

struct TaskRow {
  std::string checkinName;  // empty: the work function reports itself
  Checkin checkin = Checkin::None;
  std::chrono::nanoseconds timeout{0};
  std::string subscription;  // empty: none
  bool drySubscription = false;
};

// The work of a row: gets its tick queue (closed for dry subscriptions and
// rows without one) and its check-in state (null when the row has none).
using RowWork = std::function<asio::awaitable<void>(Queue<ticker::Tick> ticks,
                                                    std::shared_ptr<status::State> state)>;

// Starts fn on a task of its own under the robust runner with the agent's
// robust options.
void GoRobust(Shared& shared, const std::string& name, robustly::WorkFunction fn);

// The row's wrapper: check-in state and subscription before the work, then
// Exit and Unsubscribe after it, on every way out.
asio::awaitable<void> RunRow(Shared* shared, TaskRow row, RowWork work);

// The shutdown procedure handed to the exit handler.
asio::awaitable<bool> ShutDown(Shared* shared, int signo, WaitSlot& slot);

// main's work: start-up, then waiting for ever. Options come from argv.
// Sends the effective options, with their sources, to the service; a failure
// is logged and start-up goes on.
asio::awaitable<void> ReportConfig(config::Config& cfg, const Settings& s);

asio::awaitable<void> Main(int argc, char** argv);

}  // namespace hb::agent
