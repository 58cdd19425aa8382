#include "agent/process_lock.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace hb::agent {
namespace {

namespace fs = std::filesystem;

class ProcessLock : public ::testing::Test {
 protected:
  hb::testing::TempDir tmp{"hb-lock-test"};
  const fs::path dir = tmp.path();
};

TEST_F(ProcessLock, ASecondHolderIsRefusedWithWouldBlock) {
  auto lockDir = dir / "a" / "b";  // missing parents are created
  EXPECT_FALSE(LockProcess(lockDir, "hb-os-metrics_12345"));
  struct stat st {};
  ASSERT_EQ(stat((lockDir / "hb-os-metrics_12345").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(st.st_size, 0);  // never written
  // Another open file description, as another process would have.
  Error again = LockProcess(lockDir, "hb-os-metrics_12345");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Errno(), EWOULDBLOCK);
  // A different host ID is a different lock.
  EXPECT_FALSE(LockProcess(lockDir, "hb-os-metrics_99"));
}

TEST(ProcessLockDeathTest, AnUncreatableDirectoryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nobody, root included, can create directories in /proc.
  EXPECT_EXIT(LockProcess("/proc/hb-lock-test/sub", "x"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory \\(/proc/hb-lock-test/sub\\): ");
}

TEST(SupervisorChild, IsTheNonEmptyMarker) {
  // The answer is read on every call; only the log line is once.
  unsetenv("__HB_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__HB_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__HB_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv("__HB_SUPERVISOR");
}

}  // namespace
}  // namespace hb::agent
