// Bounded, closable queue between tasks of one event loop, with the semantics
// of a buffered Go channel:
//   - Send waits while the queue is full;
//   - Receive gives the next value, or std::nullopt once the queue is closed
//     and drained;
//   - TrySend / TryReceive never wait;
//   - sending on a closed queue, or closing twice, is a programming error
//     (QueueClosedError).
//
// A Queue is a handle: copies refer to the same queue, like a Go channel value.
// All operations must run on the thread of the event loop that runs the tasks
// using it.
//
// Waits can be raced against timers and signals with Asio's awaitable
// operators (`co_await (q.Receive() || timer.async_wait(use_awaitable))`): a
// cancelled Send or Receive never moves a value. That holds because a value
// enters or leaves the buffer only in the very step that resumes the waiting
// coroutine: a waiting operation is parked, and pushes, pops and Close only
// schedule parked steps, which re-check when they run. A step that finds its
// operation cancelled completes it with operation_aborted and leaves the buffer
// alone; otherwise it moves the value and resumes the coroutine directly, so
// no other completion can overtake it.
#pragma once

#include "runtime/parked_ops.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace hb {

namespace asio = boost::asio;

// Misuse of a closed queue (send or close after close): a programming error.
class QueueClosedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace queue_detail {

inline std::exception_ptr Aborted() {
  return std::make_exception_ptr(
      boost::system::system_error(asio::error::operation_aborted));
}

}  // namespace queue_detail

template <class T>
class Queue {
 public:
  // Capacity must be at least 1.
  explicit Queue(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("Queue capacity must be at least 1");
  }

  std::size_t Capacity() const { return s_->buf.capacity(); }
  std::size_t Size() const { return s_->buf.size(); }
  bool Closed() const { return s_->closed; }
  // Closed and nothing left to receive.
  bool Drained() const { return s_->closed && s_->buf.empty(); }

  // Puts v in the queue, waiting while it is full. Throws QueueClosedError if
  // the queue is or becomes closed while waiting; throws operation_aborted if
  // the wait is cancelled, in which case v was not enqueued.
  asio::awaitable<void> Send(T v) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none && s_->waitingSenders == 0) {
      if (s_->closed) throw QueueClosedError("send on closed queue");
      if (!s_->buf.full()) {
        s_->PushNow(std::move(v));
        co_return;
      }
    }
    co_await AsyncSend(std::move(v), asio::use_awaitable);
  }

  // The next value; std::nullopt once the queue is closed and drained. Throws
  // operation_aborted if the wait is cancelled, in which case no value was
  // taken.
  asio::awaitable<std::optional<T>> Receive() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none && s_->waitingReceivers == 0) {
      if (!s_->buf.empty()) co_return s_->PopNow();
      if (s_->closed) co_return std::nullopt;
    }
    co_return co_await AsyncReceive(asio::use_awaitable);
  }

  // Completion-token forms, for callers that are not coroutines.
  template <class Token>
  auto AsyncSend(T v, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr)>(
        [](auto handler, std::shared_ptr<State> s, T value) {
          asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
          s->StartSend(std::move(handler), std::move(ex), std::move(value));
        },
        token, s_, std::move(v));
  }

  template <class Token>
  auto AsyncReceive(Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::optional<T>)>(
        [](auto handler, std::shared_ptr<State> s) {
          asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
          s->StartReceive(std::move(handler), std::move(ex));
        },
        token, s_);
  }

  // Enqueues v if there is room; false when full. Throws QueueClosedError on a
  // closed queue.
  bool TrySend(T v) {
    if (s_->closed) throw QueueClosedError("send on closed queue");
    if (s_->buf.full()) return false;
    s_->PushNow(std::move(v));
    return true;
  }

  // A value if one is buffered; std::nullopt otherwise (use Closed() to tell
  // an empty queue from a closed and drained one).
  std::optional<T> TryReceive() {
    if (s_->buf.empty()) return std::nullopt;
    return s_->PopNow();
  }

  // Closes the queue: waiting senders fail, receivers drain what is buffered
  // and then get std::nullopt. Closing twice is a programming error.
  void Close() {
    if (s_->closed) throw QueueClosedError("close of closed queue");
    s_->closed = true;
    s_->WakeAll();
  }

  bool operator==(const Queue& other) const { return s_ == other.s_; }

 private:
  using ReceiveHandler = asio::any_completion_handler<void(std::exception_ptr, std::optional<T>)>;
  using SendHandler = asio::any_completion_handler<void(std::exception_ptr)>;

  struct State;
  struct ReceiveOp;
  struct SendOp;
  using ReceiveList = std::list<std::shared_ptr<ReceiveOp>>;
  using SendList = std::list<std::shared_ptr<SendOp>>;

  // The loop is going away with the operation still parked: drop the handler
  // unrun, which lets the waiting coroutine's frame be destroyed.
  template <class Op, class List>
  static void AbandonOp(Op& op, List State::*list, std::size_t State::*waiting) {
    auto s = op.state.lock();
    auto handler = std::move(op.handler);
    op.done = true;
    if (s && op.parked) {
      op.parked = false;
      --((*s).*waiting);
      ((*s).*list).erase(op.where);  // may free op: touch it no more
    }
  }

  // Handlers are only ever move-constructed: Boost 1.81's move assignment of
  // any_completion_handler recurses without end.
  struct ReceiveOp final : runtime_detail::ParkedOps::Node {
    ReceiveOp(ReceiveHandler h, asio::any_io_executor ex, std::weak_ptr<State> s)
        : handler(std::move(h)), executor(std::move(ex)), state(std::move(s)) {}
    void Abandon() override { AbandonOp(*this, &State::receivers, &State::waitingReceivers); }
    ReceiveHandler handler;
    asio::any_io_executor executor;
    std::weak_ptr<State> state;
    bool cancelled = false;
    bool done = false;
    bool parked = false;
    bool wokenBefore = false;  // re-parks at the front to keep FIFO order
    typename ReceiveList::iterator where;
  };

  struct SendOp final : runtime_detail::ParkedOps::Node {
    SendOp(SendHandler h, asio::any_io_executor ex, std::weak_ptr<State> s, T v)
        : handler(std::move(h)), executor(std::move(ex)), state(std::move(s)), value(std::move(v)) {}
    void Abandon() override { AbandonOp(*this, &State::senders, &State::waitingSenders); }
    SendHandler handler;
    asio::any_io_executor executor;
    std::weak_ptr<State> state;
    T value;
    bool cancelled = false;
    bool done = false;
    bool parked = false;
    bool wokenBefore = false;
    typename SendList::iterator where;
  };

  struct State : std::enable_shared_from_this<State> {
    explicit State(std::size_t capacity) : buf(capacity) {}

    boost::circular_buffer<T> buf;
    bool closed = false;
    ReceiveList receivers;  // parked, FIFO
    SendList senders;       // parked, FIFO
    // Operations started and not yet completed (parked or with a step
    // scheduled). The fast paths defer to them to keep FIFO order.
    std::size_t waitingReceivers = 0;
    std::size_t waitingSenders = 0;

    void PushNow(T&& v) {
      buf.push_back(std::move(v));
      WakeOne(receivers);
    }

    std::optional<T> PopNow() {
      std::optional<T> v(std::move(buf.front()));
      buf.pop_front();
      WakeOne(senders);
      return v;
    }

    template <class List>
    void WakeOne(List& list) {
      if (list.empty()) return;
      auto op = std::move(list.front());
      list.pop_front();
      runtime_detail::ParkedOps::Remove(op.get());
      op->parked = false;
      op->wokenBefore = true;
      Schedule(std::move(op));
    }

    void WakeAll() {
      while (!receivers.empty()) WakeOne(receivers);
      while (!senders.empty()) WakeOne(senders);
    }

    template <class Op>
    void ConnectCancellation(const std::shared_ptr<Op>& op) {
      auto slot = asio::get_associated_cancellation_slot(op->handler);
      if (!slot.is_connected()) return;
      slot.assign([wop = std::weak_ptr<Op>(op),
                   ws = this->weak_from_this()](asio::cancellation_type) {
        auto op = wop.lock();
        auto s = ws.lock();
        if (!op || !s || op->done || op->cancelled) return;
        op->cancelled = true;
        if (op->parked) {
          s->Unpark(*op);
          op->parked = false;
          s->Schedule(std::move(op));
        }
        // An operation with a step already scheduled sees the flag there.
      });
    }

    void Unpark(ReceiveOp& op) {
      runtime_detail::ParkedOps::Remove(&op);
      receivers.erase(op.where);
    }
    void Unpark(SendOp& op) {
      runtime_detail::ParkedOps::Remove(&op);
      senders.erase(op.where);
    }

    void Schedule(std::shared_ptr<ReceiveOp> op) {
      auto ex = op->executor;
      asio::post(ex, [s = this->shared_from_this(), op = std::move(op)]() mutable {
        s->Step(std::move(op));
      });
    }

    void Schedule(std::shared_ptr<SendOp> op) {
      auto ex = op->executor;
      asio::post(ex, [s = this->shared_from_this(), op = std::move(op)]() mutable {
        s->Step(std::move(op));
      });
    }

    void StartReceive(ReceiveHandler handler, asio::any_io_executor ex) {
      auto op = std::make_shared<ReceiveOp>(std::move(handler), std::move(ex), this->weak_from_this());
      ++waitingReceivers;
      ConnectCancellation(op);
      // Nothing to take yet: park at once. Only a start that could complete
      // goes through a scheduled step, so it never completes inline.
      if (buf.empty() && !closed) return Park(receivers, op);
      Schedule(std::move(op));
    }

    void StartSend(SendHandler handler, asio::any_io_executor ex, T value) {
      auto op = std::make_shared<SendOp>(std::move(handler), std::move(ex), this->weak_from_this(),
                                         std::move(value));
      ++waitingSenders;
      ConnectCancellation(op);
      if (buf.full() && !closed) return Park(senders, op);
      Schedule(std::move(op));
    }

    void Step(std::shared_ptr<ReceiveOp> op) {
      if (op->done) return;
      if (op->cancelled) {
        // Someone else may be parked behind us for the value we leave.
        if (!buf.empty()) WakeOne(receivers);
        return Complete(std::move(op), queue_detail::Aborted(), std::nullopt);
      }
      if (!buf.empty()) {
        std::optional<T> v(std::move(buf.front()));
        buf.pop_front();
        WakeOne(senders);
        return Complete(std::move(op), nullptr, std::move(v));
      }
      if (closed) return Complete(std::move(op), nullptr, std::nullopt);
      Park(receivers, op);
    }

    void Step(std::shared_ptr<SendOp> op) {
      if (op->done) return;
      if (op->cancelled) {
        if (!buf.full()) WakeOne(senders);
        return Complete(std::move(op), queue_detail::Aborted());
      }
      if (closed) {
        return Complete(std::move(op),
                        std::make_exception_ptr(QueueClosedError("send on closed queue")));
      }
      if (!buf.full()) {
        buf.push_back(std::move(op->value));
        WakeOne(receivers);
        return Complete(std::move(op), nullptr);
      }
      Park(senders, op);
    }

    // The registry of the executor's context; a queue nearly always serves
    // one loop, so the last one found is kept.
    runtime_detail::ParkedOps& ParkedOpsOf(const asio::any_io_executor& ex) {
      auto& ctx = asio::query(ex, asio::execution::context);
      if (&ctx != parkedCtx) {
        parkedOps = &asio::use_service<runtime_detail::ParkedOps>(ctx);
        parkedCtx = &ctx;
      }
      return *parkedOps;
    }
    const asio::execution_context* parkedCtx = nullptr;
    runtime_detail::ParkedOps* parkedOps = nullptr;

    template <class List, class Op>
    void Park(List& list, const std::shared_ptr<Op>& op) {
      op->where = op->wokenBefore ? list.insert(list.begin(), op) : list.insert(list.end(), op);
      op->parked = true;
      ParkedOpsOf(op->executor).Add(op.get());
    }

    // Resumes the waiting coroutine directly: nothing can run between moving
    // the value and handing it over.
    void Complete(std::shared_ptr<ReceiveOp> op, std::exception_ptr e, std::optional<T> v) {
      op->done = true;
      --waitingReceivers;
      asio::get_associated_cancellation_slot(op->handler).clear();
      auto handler = std::move(op->handler);
      op.reset();
      std::move(handler)(e, std::move(v));
    }

    void Complete(std::shared_ptr<SendOp> op, std::exception_ptr e) {
      op->done = true;
      --waitingSenders;
      asio::get_associated_cancellation_slot(op->handler).clear();
      auto handler = std::move(op->handler);
      op.reset();
      std::move(handler)(e);
    }
  };

  std::shared_ptr<State> s_;
};

}  // namespace hb
