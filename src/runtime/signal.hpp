// A close-only signal: many tasks wait until somebody closes it, once. It is a
// queue that carries no values and is only ever closed, the usual way to tell
// a group of tasks to stop. Loop-confined like Queue.
#pragma once

#include "runtime/parked_ops.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <memory>

namespace hb {

namespace asio = boost::asio;

class Signal {
 public:
  Signal() : s_(std::make_shared<State>()) {}

  // Closes the signal and wakes every waiter. Returns false when it was
  // already closed.
  bool Close() {
    if (s_->closed) return false;
    s_->closed = true;
    auto waiters = std::move(s_->waiters);
    for (auto& w : waiters) Finish(w, {});
    return true;
  }

  bool Closed() const { return s_->closed; }

  template <class Token>
  auto AsyncWait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> s) {
          asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
          Start(std::move(s), std::move(handler), std::move(ex));
        },
        token, s_);
  }

  // Returns once the signal is closed (at once if it is already). Throws
  // operation_aborted if the wait is cancelled. Waiting takes nothing, so
  // cancelling it is always harmless.
  asio::awaitable<void> Wait() {
    if (s_->closed) co_return;
    co_await AsyncWait(asio::use_awaitable);
  }

  bool operator==(const Signal& other) const { return s_ == other.s_; }

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct State;
  struct Waiter final : runtime_detail::ParkedOps::Node {
    Waiter(Handler h, asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
    // The loop is going away: drop the handler unrun (see ParkedOps).
    void Abandon() override {
      auto s = state.lock();
      auto h = std::move(handler);
      done = true;
      if (s) s->waiters.erase(where);  // may free this: touch it no more
    }
    Handler handler;
    asio::any_io_executor executor;
    std::weak_ptr<State> state;
    std::list<std::shared_ptr<Waiter>>::iterator where;
    bool done = false;
  };
  struct State {
    bool closed = false;
    std::list<std::shared_ptr<Waiter>> waiters;
  };

  static void Start(std::shared_ptr<State> s, Handler handler, asio::any_io_executor ex) {
    auto w = std::make_shared<Waiter>(std::move(handler), std::move(ex));
    if (s->closed) return Finish(w, {});
    s->waiters.push_back(w);
    auto where = std::prev(s->waiters.end());
    w->where = where;
    w->state = s;
    runtime_detail::ParkedOps::Of(w->executor).Add(w.get());
    auto slot = asio::get_associated_cancellation_slot(w->handler);
    if (slot.is_connected()) {
      slot.assign([ww = std::weak_ptr<Waiter>(w), ws = std::weak_ptr<State>(s),
                   where](asio::cancellation_type) {
        auto w = ww.lock();
        auto s = ws.lock();
        if (!w || !s || w->done) return;
        s->waiters.erase(where);
        // The slot is left alone here: clearing it would destroy this
        // handler while it runs.
        Finish(w, asio::error::operation_aborted, false);
      });
    }
  }

  // Completions are posted, never run inside Close or the initiating call.
  static void Finish(const std::shared_ptr<Waiter>& w, boost::system::error_code ec,
                     bool clearSlot = true) {
    w->done = true;
    runtime_detail::ParkedOps::Remove(w.get());
    if (clearSlot) asio::get_associated_cancellation_slot(w->handler).clear();
    asio::post(w->executor, [h = std::move(w->handler), ec]() mutable { std::move(h)(ec); });
  }

  std::shared_ptr<State> s_;
};

}  // namespace hb
