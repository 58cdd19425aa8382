// The log's lines, captured while the object lives; afterwards the log goes
// to standard error again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace hb::testing {

class CapturedLog {
 public:
  CapturedLog() : lines_(std::make_shared<Store>()) {
    log::UseOutput([lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->all.emplace_back(line);
    });
  }
  ~CapturedLog() { log::UseStderr(); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->all;
  }
  // The lines containing text.
  std::vector<std::string> Containing(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Store> lines_;
};

}  // namespace hb::testing
