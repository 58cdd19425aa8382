/*
 * Runs Fatalln and CatchPanic inside gtest death tests, checking the exit status and the FATAL
 * line, with its process ID, on stderr.
 */
#include "log/fatal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace hb::common {
namespace {

using ::testing::ExitedWithCode;

class FatalDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly started copy of the binary rather than
  // in a plain fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, LogsWithThePidAndExitsWithTheStatus) {
  const std::string pidPattern = "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.";
  EXPECT_EXIT(Fatalln(3, "api-token flag required."), ExitedWithCode(3), pidPattern);
  // Even below INFO the process ID is written, unlike the levelled lines.
  EXPECT_EXIT(
      {
        log::SetLevel(log::LogLevel::Fatal);
        Fatalln(4, "bad proxy:", "x");
      },
      ExitedWithCode(4), "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: x");
}

// ^$ requires stderr to be empty: nothing is written, yet the exit status still comes through.
TEST_F(FatalDeathTest, ExitsEvenWhenLoggingIsDisabled) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::LogLevel::Disabled);
        Fatalln(7, "failed to get config from the API:", "timeout");
      },
      ExitedWithCode(7), "^$");
}

// The exception's message is what appears after PANIC: in the fatal line.
[[gnu::noinline]] void FailInMain() { throw std::runtime_error("main task broke"); }

TEST_F(FatalDeathTest, CatchPanicEndsAFailedMainTaskWithStatus125) {
  EXPECT_EXIT(
      {
        try {
          FailInMain();
        } catch (...) {
          CatchPanic(std::current_exception());
        }
      },
      ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: main task broke");
  CatchPanic(nullptr);  // a normal way out: nothing happens
}

}  // namespace
}  // namespace hb::common
