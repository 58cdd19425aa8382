/*
 * Tests the back-off error logger. A Recorder collects each written line as the prefix, a space
 * and the error text, and each test calls Error, VerifyNoError, VerifySuccess, IsFirstError or
 * Reset at tick times built by at(). The tests record which ticks produce a line to fix the gap
 * schedule, its cap, and how a success restarts it. The last test sends WarnLogger through the log
 * output seam to check the warning format, then returns output to stderr.
 */
#include "collectors/explogger.hpp"

#include "log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hb::collectors {
namespace {

using namespace std::chrono_literals;

// An arbitrary whole second as second 0 of each test.
const Time kT0 = Time(1700000000s);

// Test times are whole-second offsets from one fixed instant, so 3 means three seconds after kT0.
Time at(int64_t second) { return kT0 + std::chrono::seconds(second); }

struct Recorder {
  std::vector<std::string> lines;
  // The lambda captures this, so the Recorder must outlive any logger built from Func().
  ExpLogFunc Func() {
    return [this](const std::string& prefix, const std::string& error) { lines.push_back(prefix + " " + error); };
  }
};

TEST(ExpLogger, FailuresAtEverySecondAreWrittenWithGrowingGaps) {
  Recorder rec;
  auto log = NewExpLogger("proc-stat/open:", 10, rec.Func());
  std::vector<int64_t> written;
  // Every second from 0 to 3100 fails, and only the seconds at which the line count grows are
  // kept.
  for (int64_t s = 0; s <= 3100; ++s) {
    const std::size_t before = rec.lines.size();
    log->Error(at(s), hb::Error("boom"));
    if (rec.lines.size() != before) written.push_back(s);
  }
  // Gaps of 3, 5, 9, ..., one more than 2, 4, 8, ... because a line needs a
  // tick strictly after the stored time; capped at 1024 (+1).
  EXPECT_EQ(written, (std::vector<int64_t>{0, 3, 8, 17, 34, 67, 132, 261, 518, 1031, 2056, 3081}));
  EXPECT_EQ(rec.lines.front(), "proc-stat/open: boom");
}

TEST(ExpLogger, ASuccessResetsTheBackOff) {
  Recorder rec;
  auto log = NewExpLogger("p:", 10, rec.Func());
  // Failing at each second from 0 to 9 follows the schedule of the first test, so only seconds 0,
  // 3 and 8 write.
  for (int64_t s = 0; s < 10; ++s) log->VerifyNoError(at(s), hb::Error("e"));
  EXPECT_EQ(rec.lines.size(), 3u);  // seconds 0, 3, 8
  // An empty error counts as success: VerifyNoError returns true and resets, so the failure at 11
  // is written even though it falls inside the current gap.
  EXPECT_TRUE(log->VerifyNoError(at(10), hb::Error()));
  EXPECT_FALSE(log->VerifyNoError(at(11), hb::Error("again")));
  ASSERT_EQ(rec.lines.size(), 4u);  // at once
  EXPECT_EQ(rec.lines.back(), "p: again");
  // And the schedule starts over: 12 and 13 are within the 2 s gap.
  log->Error(at(12), hb::Error("x"));
  log->Error(at(13), hb::Error("x"));
  EXPECT_EQ(rec.lines.size(), 4u);
  log->Error(at(14), hb::Error("x"));
  EXPECT_EQ(rec.lines.size(), 5u);
}

TEST(ExpLogger, IsFirstErrorOnlyJustAfterTheVeryFirstFailure) {
  Recorder rec;
  auto log = NewExpLogger("p:", 10, rec.Func());
  // Before any failure has been seen, IsFirstError is false.
  EXPECT_FALSE(log->IsFirstError());
  log->Error(at(0), hb::Error("e"));
  EXPECT_TRUE(log->IsFirstError());
  log->Error(at(1), hb::Error("e"));  // counted, not written
  EXPECT_FALSE(log->IsFirstError());
  // Reset restarts the gap schedule but does not bring back the first-error state.
  log->Reset();
  log->Error(at(5), hb::Error("e"));  // written, but not the first ever
  EXPECT_FALSE(log->IsFirstError());
}

TEST(ExpLogger, VerifySuccess) {
  Recorder rec;
  auto log = NewExpLogger("disk/parse:", 10, rec.Func());
  EXPECT_TRUE(log->VerifySuccess(at(0), true));
  EXPECT_TRUE(rec.lines.empty());
  // A false outcome has no error text of its own, so the fixed text "operation failed." follows
  // the prefix.
  EXPECT_FALSE(log->VerifySuccess(at(1), false));
  EXPECT_THAT(rec.lines, ::testing::ElementsAre("disk/parse: operation failed."));
  EXPECT_TRUE(log->VerifySuccess(at(2), true));
  // The success at second 2 reset the back-off, so the failure at 3 writes a second line.
  EXPECT_FALSE(log->VerifySuccess(at(3), false));
  EXPECT_EQ(rec.lines.size(), 2u);
}

TEST(ExpLogger, ASmallCapKeepsTheGapAtItsLevel) {
  Recorder rec;
  // With a cap of 1 the gap stays at 2 s, so with the strictly-after rule lines come every 3 s: 0,
  // 3, 6, 9, 12.
  auto log = NewExpLogger("p:", 1, rec.Func());
  std::vector<int64_t> written;
  for (int64_t s = 0; s <= 12; ++s) {
    const std::size_t before = rec.lines.size();
    log->Error(at(s), hb::Error("e"));
    if (rec.lines.size() != before) written.push_back(s);
  }
  EXPECT_EQ(written, (std::vector<int64_t>{0, 3, 6, 9, 12}));
}

TEST(ExpLogger, WarnLoggerWritesOneWarningLine) {
  std::vector<std::string> lines;
  // Info level lets the warning through, and every output line is captured in the vector.
  hb::log::SetLevel(hb::log::LogLevel::Info);
  hb::log::UseOutput([&lines](std::string_view line) { lines.emplace_back(line); });
  auto log = NewExpLogger("proc-loadavg/parse:", 10, WarnLogger());
  log->Error(at(0), hb::Error("bad value"));
  // Stderr is restored before the assertions, so a failing ASSERT cannot leave output redirected
  // for later tests.
  hb::log::UseStderr();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("[WARN] pid["));
  EXPECT_THAT(lines[0], ::testing::EndsWith("] proc-loadavg/parse: bad value\n"));
}

}  // namespace
}  // namespace hb::collectors
