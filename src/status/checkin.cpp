/*
 * Keeps one process-wide table of task states, keyed by task name, and gives each task a
 * CheckinState that writes its own entry through Update. Every state change takes the state's own
 * mutex, then the table mutex inside Update, then runs the subscribed callback while still holding
 * the state's mutex. StartWithTimeout also spawns a Manage coroutine that holds a shared pointer
 * to the state. It wakes after each time-out and writes "Timeout" when no report came in time, and
 * it stops once the state has exited. Exit must be the last call on a state, because any change
 * after it throws.
 */
#include "status/checkin.hpp"

#include "log/log.hpp"
#include "runtime/task.hpp"
#include "telemetry/ts.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

namespace hb::status {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, AgentTaskStatus> tasks;
};

Table& TheTable() {
  static Table* table = new Table;  // tasks may report while the process exits
  return *table;
}

using Clock = std::chrono::steady_clock;

class CheckinState final : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  explicit CheckinState(std::string name) : name_(std::move(name)) {}

  void CondOk(bool ok) override { ok ? SetState("OK", "") : SetState("Error", ""); }
  void Error(const std::string& m) override { SetState("Error", m); }
  void Exit() override { SetState("Exited", ""); }
  std::string Get() const override {
    auto& t = TheTable();
    std::lock_guard lock(t.mu);
    auto it = t.tasks.find(name_);
    return it == t.tasks.end() ? "" : it->second.Status;
  }
  std::string Name() const override { return name_; }
  void Ok() override { SetState("OK", ""); }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(const std::string& m) override { SetState("Unfinished", m); }
  void Warn(const std::string& m) override { SetState("Warn", m); }

  void Supervise(const asio::any_io_executor& ex, std::chrono::nanoseconds timeout) {
    lastTs_ = Clock::now();
    Spawn(ex, Manage(shared_from_this(), timeout), "checkin supervisor " + name_);
  }

 private:
  // Stamps lastTs_ only when Supervise has set it, so unsupervised states keep the zero time
  // point. The callback sees the stored text, such as "ExitedWarn" rather than "Exited". It runs
  // with mu_ held, so it must not change this state.
  void SetState(const std::string& state, const std::string& message) {
    std::lock_guard lock(mu_);
    if (exited_) throw std::logic_error("checkin " + state + " for exited " + name_);
    std::string stored = Update(name_, state, message);
    if (lastTs_ != Clock::time_point{}) lastTs_ = Clock::now();
    if (state == "Exited") exited_ = true;
    if (cb_) cb_(stored);
  }

  static asio::awaitable<void> Manage(std::shared_ptr<CheckinState> self, std::chrono::nanoseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wait = timeout;
    bool reported = false;
    std::optional<Clock::time_point> lastWarning;
    for (;;) {
      timer.expires_after(wait);
      co_await timer.async_wait(asio::use_awaitable);
      std::lock_guard lock(self->mu_);
      if (self->exited_) co_return;
      auto elapsed = Clock::now() - self->lastTs_;
      // A report came in within the time-out, so the coroutine sleeps only for the rest of it. For
      // example, a 60 s time-out with the last report 45 s ago waits 15 s. A later silence may
      // then report "Timeout" again.
      if (elapsed < timeout) {
        wait = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - elapsed);
        reported = false;
        continue;
      }
      // Writes "Timeout" once per silent stretch; later wakes only repeat the log warning, which
      // is limited to about once a minute.
      if (!reported) {
        std::string stored = Update(self->name_, "Timeout", "");
        if (self->cb_) self->cb_(stored);
      }
      auto now = Clock::now();
      if (!lastWarning || now - *lastWarning > std::chrono::nanoseconds(59999999999)) {
        log::Warnln("checkin timeout for", self->name_);
        lastWarning = now;
      }
      wait = timeout;
      reported = true;
    }
  }

  const std::string name_;
  std::mutex mu_;
  Clock::time_point lastTs_{};
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
};

}  // namespace

std::string Update(const std::string& name, const std::string& state, const std::string& message) {
  auto& t = TheTable();
  std::lock_guard lock(t.mu);
  auto& entry = t.tasks[name];
  std::string stored = state;
  if (state == "Exited") {
    const std::string& cur = entry.Status;
    // An empty status means operator[] above has just created the entry. For example, "Warn"
    // followed by Exit stores "ExitedWarn", while "Error" or "Timeout" followed by Exit keeps
    // plain "Exited".
    if (cur == "OK" || cur == "Started" || cur == "ExitedOK" || cur.empty()) stored = "ExitedOK";
    else if (cur == "Warn" || cur == "ExitedWarn") stored = "ExitedWarn";
  }
  entry = AgentTaskStatus{name, stored, message, static_cast<int64_t>(Ts::Now().value)};
  return stored;
}

std::shared_ptr<State> StartWithTimeout(const asio::any_io_executor& ex, const std::string& name,
                                        std::chrono::nanoseconds timeout) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<CheckinState>(name);
  Update(name, "Started", "");
  if (timeout > std::chrono::nanoseconds::zero()) s->Supervise(ex, timeout);
  return s;
}

std::shared_ptr<State> Start(const std::string& name) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<CheckinState>(name);
  Update(name, "Started", "");
  return s;
}

void ExitOnFailure(State& state) {
  state.Error("");
  state.Exit();
}

std::vector<AgentTaskStatus> Tasks() {
  auto& t = TheTable();
  std::lock_guard lock(t.mu);
  std::vector<AgentTaskStatus> out;
  out.reserve(t.tasks.size());
  for (const auto& [name, entry] : t.tasks) out.push_back(entry);
  return out;
}

}  // namespace hb::status
