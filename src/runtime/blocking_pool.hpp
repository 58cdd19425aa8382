// A small pool of threads for system calls that may block for long (statfs on
// a dying disk, a write into a shared directory), so they never stall the
// event loop. The result comes back to the awaiting task on its own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace hb {

namespace asio = boost::asio;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  // Waits for calls in progress to return.
  ~BlockingPool() { pool_.join(); }

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Calls fn() on a pool thread and returns its result (or rethrows its
  // exception) on the calling task. A cancelled wait (say, raced against a
  // time-out) returns at once with operation_aborted; the call itself cannot
  // be interrupted, so its result is dropped when it finally returns.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> Run(F fn) {
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<R>) {
      co_await Start<Unit>(ex, [fn = std::move(fn)]() mutable {
        fn();
        return Unit{};
      });
    } else {
      co_return co_await Start<R>(ex, std::move(fn));
    }
  }

 private:
  struct Unit {};

  template <class R, class F>
  auto Start(asio::any_io_executor ex, F fn) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [this](auto handler, asio::any_io_executor ex, F fn) {
          Launch<R>(std::move(handler), std::move(ex), std::move(fn));
        },
        asio::use_awaitable, std::move(ex), std::move(fn));
  }

  template <class R, class Handler, class F>
  void Launch(Handler handler, asio::any_io_executor ex, F fn) {
    struct Op {
      Handler handler;
      // Keeps the loop running while the call is away.
      decltype(asio::prefer(ex, asio::execution::outstanding_work.tracked)) work;
      bool done = false;
    };
    auto op = std::make_shared<Op>(
        Op{std::move(handler), asio::prefer(ex, asio::execution::outstanding_work.tracked)});

    auto slot = asio::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected()) {
      slot.assign([wop = std::weak_ptr<Op>(op), ex](asio::cancellation_type) {
        auto op = wop.lock();
        if (!op || op->done) return;
        op->done = true;
        asio::post(ex, [op] {
          std::move(op->handler)(std::make_exception_ptr(boost::system::system_error(
                                     asio::error::operation_aborted)),
                                 R{});
        });
      });
    }

    asio::post(pool_, [op, ex, fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      std::optional<R> result;
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [op, error, result = std::move(result)]() mutable {
        if (op->done) return;  // the wait was cancelled meanwhile
        op->done = true;
        asio::get_associated_cancellation_slot(op->handler).clear();
        std::move(op->handler)(error, result ? std::move(*result) : R{});
      });
    });
  }

  asio::thread_pool pool_;
};

}  // namespace hb
