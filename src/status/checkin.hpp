// Per-task health reports. Every long-running task holds a State that it
// sets to OK, warning or error as it works and ends with Exit; the states of
// all tasks are kept in one table, which the check-in sends to the service.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hb::status {

namespace asio = boost::asio;

// One entry of the task status table.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  int64_t Ts = 0;  // Unix seconds of the last change
};

class State {
 public:
  virtual ~State() = default;
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& message) = 0;
  // Final state: "ExitedOK", "ExitedWarn" or "Exited" after the last one.
  // Any change afterwards is a programming error (std::logic_error).
  virtual void Exit() = 0;
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // Called with the stored state text after every change.
  virtual void Subscribe(std::function<void(const std::string&)> callback) = 0;
  virtual void Unfinished(const std::string& message) = 0;
  virtual void Warn(const std::string& message) = 0;
};

// Registers the task as "Started". With a positive time-out a supervisor on
// `ex` marks the state "Timeout" when the task reports nothing for that long.
std::shared_ptr<State> StartWithTimeout(const asio::any_io_executor& ex, const std::string& name,
                                        std::chrono::nanoseconds timeout);
std::shared_ptr<State> Start(const std::string& name);

// For a task ending through an unexpected failure: records "Error", then the
// final state ("Exited").
void ExitOnFailure(State& state);

// Writes the task's entry and returns the stored state text ("Exited" is
// turned into the final state that fits the current one).
std::string Update(const std::string& name, const std::string& state, const std::string& message);

// A copy of the table, in no particular order.
std::vector<AgentTaskStatus> Tasks();

}  // namespace hb::status
