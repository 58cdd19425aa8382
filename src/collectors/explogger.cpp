/*
 * Implements ExpLogger with one private class that keeps a failure count, a back-off level and the
 * earliest time the next line may be written.
 */
#include "collectors/explogger.hpp"

#include <utility>

#include "log/log.hpp"

namespace hb::collectors {

namespace {

// "No line written yet": any tick time is after it.
constexpr Time kZeroTime = Time::min();

class expLoggerState final : public ExpLogger {
 public:
  expLoggerState(std::string prefix, int maxFailCount, ExpLogFunc logger)
      : maxFailCount_(maxFailCount), logger_(std::move(logger)), logPrefix_(std::move(prefix)) {}

  void Error(Time t, const hb::Error& err) override {
    ++totalFailCount_;
    // Suppressed failures still count in totalFailCount_ but do not raise the level. For example,
    // a failure at t is written at level 1 and the next line waits until after t+2 s; one at t+1
    // is dropped; one at t+3 is written at level 2, and the next waits until after t+7 s.
    if (!(t > tsNextErrorLog_)) return;
    if (failCount_ < maxFailCount_) ++failCount_;
    tsNextErrorLog_ = t + std::chrono::seconds(int64_t{1} << failCount_);
    if (logger_) logger_(logPrefix_, err.String());
  }

  // Reset never clears totalFailCount_, so this holds after at most one failure in the logger's
  // life.
  bool IsFirstError() const override { return totalFailCount_ == 1 && failCount_ == 1; }

  void Reset() override {
    if (failCount_ != 0) {
      failCount_ = 0;
      tsNextErrorLog_ = kZeroTime;
    }
  }

  bool VerifyNoError(Time t, const hb::Error& err) override {
    if (err) {
      Error(t, err);
      return false;
    }
    Reset();
    return true;
  }

  bool VerifySuccess(Time t, bool ok) override {
    if (!ok) {
      static const hb::Error failed("operation failed.");
      Error(t, failed);
      return false;
    }
    Reset();
    return true;
  }

 private:
  int maxFailCount_;
  int failCount_ = 0;
  uint64_t totalFailCount_ = 0;
  Time tsNextErrorLog_ = kZeroTime;
  ExpLogFunc logger_;
  std::string logPrefix_;
};

}  // namespace

ExpLogFunc WarnLogger() {
  return [](const std::string& prefix, const std::string& error) { hb::log::Warnln(prefix, error); };
}

std::unique_ptr<ExpLogger> NewExpLogger(std::string prefix, int maxFailCount, ExpLogFunc logger) {
  // Beyond 2^30 seconds (34 years) the next-line time would overflow the
  // clock's range; no caller comes near it.
  if (maxFailCount > 30) maxFailCount = 30;
  return std::make_unique<expLoggerState>(std::move(prefix), maxFailCount, std::move(logger));
}

}  // namespace hb::collectors
