// A nullable error value: operations return one beside their result instead of
// throwing on ordinary failures. An empty Error means success.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace hb {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int errnum = 0)
      : state_(std::make_shared<const State>(State{std::move(text), errnum})) {}

  // "<what>: <system message>", the usual shape of a failed system call.
  static Error FromErrno(std::string_view what, int errnum) {
    std::string text(what);
    text += ": ";
    text += std::strerror(errnum);
    return Error(std::move(text), errnum);
  }

  explicit operator bool() const { return state_ != nullptr; }
  // The message, or "" when there is no error.
  const std::string& Text() const {
    static const std::string empty;
    return state_ ? state_->text : empty;
  }
  // errno of the failed system call, 0 when the error did not come from one.
  int Errno() const { return state_ ? state_->errnum : 0; }
  // Text form used by the formatter for %v and %s.
  std::string String() const { return state_ ? state_->text : "<nil>"; }

 private:
  struct State {
    std::string text;
    int errnum;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace hb
