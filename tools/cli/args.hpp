// Command-line reading shared by the companion tools: "--name value" and
// "--name=value"; a mistake prints the usage text and exits with status 2.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace hb::tools {

[[noreturn]] inline void UsageError(const std::string& program, const char* usage, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n%s", program.c_str(), why.c_str(), usage);
  std::exit(2);
}

class Args {
 public:
  Args(int argc, char** argv, std::string program, const char* usage)
      : argc_(argc), argv_(argv), program_(std::move(program)), usage_(usage) {}

  // Moves to the next option; false when none is left. "-h" and "--help"
  // print the usage text and exit with 0.
  bool Next() {
    if (++i_ >= argc_) return false;
    name_ = argv_[i_];
    value_.reset();
    if (auto eq = name_.find('='); name_.starts_with("--") && eq != std::string::npos) {
      value_ = name_.substr(eq + 1);
      name_.resize(eq);
    }
    if (name_ == "-h" || name_ == "--help") {
      std::fputs(usage_, stdout);
      std::exit(0);
    }
    return true;
  }

  const std::string& Name() const { return name_; }

  // The option's value: what followed "=", else the next argument.
  std::string Value() {
    if (value_) return *value_;
    if (i_ + 1 >= argc_) Fail(name_ + " needs a value");
    return argv_[++i_];
  }

  // A count above zero.
  std::uint64_t Count() {
    const std::string v = Value();
    std::uint64_t n = 0;
    if (!ParseNumber(v, n) || n == 0) Fail("bad " + name_ + " " + v);
    return n;
  }

  // A number of seconds above zero, fractions allowed.
  double Seconds() {
    const std::string v = Value();
    double s = 0;
    if (!ParseNumber(v, s) || !(s > 0)) Fail("bad " + name_ + " " + v);
    return s;
  }

  [[noreturn]] void Fail(const std::string& why) const { UsageError(program_, usage_, why); }

  // The whole text is a number of type T.
  template <class T>
  static bool ParseNumber(std::string_view text, T& out) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  }

 private:
  int argc_;
  char** argv_;
  std::string program_;
  const char* usage_;
  int i_ = 0;
  std::string name_;
  std::optional<std::string> value_;
};

}  // namespace hb::tools
