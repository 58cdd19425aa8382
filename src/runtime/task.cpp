#include "runtime/task.hpp"

#include "common/exception_trace.hpp"

#include <unistd.h>

namespace hb {

void DieOfUnhandledFailure(const std::string& task, std::exception_ptr e) {
  std::string text = "panic: task " + task + " failed: " + common::DescribeException(e) + "\n";
  text += common::ThrowTrace(e);
  if (!text.empty() && text.back() != '\n') text += '\n';
  // Straight to the descriptor: the process is going down, nothing may block.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  _exit(2);
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) DieOfUnhandledFailure(name, e);
  });
}

}  // namespace hb
