// Starting tasks on the event loop and running coroutines to completion.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <utility>

namespace hb {

namespace asio = boost::asio;

// Reports a task that ended through an exception and ends the process with
// status 2: a task whose failure nobody handles must not vanish silently.
[[noreturn]] void DieOfUnhandledFailure(const std::string& task, std::exception_ptr e);

// Starts `task` as a task of its own on `ex`. An exception escaping it ends
// the process (DieOfUnhandledFailure); tasks that must survive their own
// failures run under the robust runner.
void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

// Runs a coroutine to completion on a fresh event loop and returns its result,
// rethrowing its exception. For tests, tools and the program's entry point.
template <class T>
T RunToCompletion(asio::awaitable<T> task) {
  asio::io_context io(1);
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// Sleeps for d on the current task's executor.
template <class Rep, class Period>
asio::awaitable<void> Sleep(std::chrono::duration<Rep, Period> d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace hb
