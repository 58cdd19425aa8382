#include "log/logfile.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hb::log::logfile {
namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point Utc(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 30;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void AppendFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

class LogFileTest : public ::testing::Test {
 protected:
  // A writer whose rotations happen at 2023-02-16 16:42 UTC unless moved.
  std::unique_ptr<LogFileWriter> Open(Options opts) {
    auto [w, err] = New(file_.string(), opts);
    EXPECT_FALSE(err) << err.Text();
    if (w) w->SetClock([this] { return now_; });
    return std::move(w);
  }
  void Write(LogFileWriter& w, const std::string& bytes) {
    const auto [n, err] = w.Write(bytes);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, bytes.size());
  }
  // The names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void Touch(const std::string& name) { AppendFile(dir_ / name, ""); }

  hb::testing::TempDir tmp_{"hb-logfile-test"};
  const fs::path dir_ = tmp_.path();
  const fs::path file_ = dir_ / "a.log";
  std::chrono::system_clock::time_point now_ = Utc(2023, 2, 16, 16, 42);
};

TEST_F(LogFileTest, RotatesWhenTheWriteWouldCrossMaxSize) {
  auto w = Open({.MaxSize = 100});
  Write(*w, std::string(90, 'a'));
  Write(*w, std::string(10, 'b'));  // exactly at the limit: no rotation
  EXPECT_EQ(Names(), std::vector<std::string>{"a.log"});
  Write(*w, std::string(20, 'c'));
  EXPECT_EQ(ReadFile(dir_ / "a.log.20230216.1642"), std::string(90, 'a') + std::string(10, 'b'));
  EXPECT_EQ(ReadFile(file_), std::string(20, 'c'));

  // Bytes written by others (captured stderr) count too.
  AppendFile(file_, std::string(75, 'x'));
  Write(*w, std::string(10, 'd'));
  EXPECT_EQ(ReadFile(dir_ / "a.log.20230216.1642.1"), std::string(20, 'c') + std::string(75, 'x'));
  EXPECT_EQ(ReadFile(file_), std::string(10, 'd'));
}

TEST_F(LogFileTest, BackupNamesCountWithinTheMinute) {
  auto w = Open({.MaxSize = 10});
  const auto rotate = [&] {
    Write(*w, std::string(10, 'z'));
    Write(*w, std::string(10, 'z'));  // pushes the first 10 bytes out
  };
  const auto backups = [&] {
    auto names = Names();
    names.erase(std::find(names.begin(), names.end(), "a.log"));
    return names;
  };
  Write(*w, std::string(10, 'z'));
  Write(*w, std::string(10, 'z'));
  Write(*w, std::string(10, 'z'));
  EXPECT_EQ(backups(), (std::vector<std::string>{"a.log.20230216.1642", "a.log.20230216.1642.1"}));
  now_ = Utc(2023, 2, 16, 16, 43);
  rotate();
  EXPECT_EQ(backups(), (std::vector<std::string>{"a.log.20230216.1642", "a.log.20230216.1642.1",
                                                 "a.log.20230216.1643", "a.log.20230216.1643.1"}));
}

TEST_F(LogFileTest, SequenceContinuesFromBackupsFoundOnDisk) {
  Touch("a.log.20230216.1641");
  Touch("a.log.20230216.1642.9");  // numbered backups compare as numbers: .9 < .10
  Touch("a.log.20230216.1642.10");
  auto w = Open({.MaxSize = 5});
  Write(*w, "12345");
  Write(*w, "6");
  EXPECT_TRUE(fs::exists(dir_ / "a.log.20230216.1642.11"));
}

TEST_F(LogFileTest, PrunesToMaxBackupsMinusOneBeforeAddingOne) {
  const std::vector<std::string> existing = {"a.log.20230216.1638", "a.log.20230216.1639", "a.log.20230216.1640",
                                             "a.log.20230216.1640.1", "a.log.20230216.1641"};
  // Look-alikes that are not backups of a.log: never counted, never deleted.
  const std::vector<std::string> decoys = {"a.log.20230216.1637.old", "a.log.20230216.1636x", "a.log.2023021.16361",
                                           "b.log.20230216.1630"};
  struct Row {
    int maxBackups;
    std::vector<std::string> kept;  // of existing, plus the new a.log.20230216.1642
  };
  const std::vector<Row> rows = {
      {5, {"a.log.20230216.1639", "a.log.20230216.1640", "a.log.20230216.1640.1", "a.log.20230216.1641"}},
      {2, {"a.log.20230216.1641"}},
      {1, {}},
      {0, existing},
      {-1, existing},
      {10, existing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("MaxBackups " + std::to_string(row.maxBackups));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& name : existing) Touch(name);
    for (const auto& name : decoys) Touch(name);
    auto w = Open({.MaxSize = 1, .MaxBackups = row.maxBackups});
    Write(*w, "x");
    Write(*w, "y");
    std::vector<std::string> want = row.kept;
    want.insert(want.end(), decoys.begin(), decoys.end());
    want.push_back("a.log");
    want.push_back("a.log.20230216.1642");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(), want);
  }
}

TEST_F(LogFileTest, BackupListingFiltersAndSortsNewestFirst) {
  for (const char* name : {"a.log.20230216.1642", "a.log.20230216.1642.2", "a.log.20230216.1642.10",
                           "a.log.20230101.0000", "a.log.20231231.2359.1", "a.log.20230216.1642.old",
                           "a.log.20230216.1642.99999999999999999999", "a.log.2023021a.1642", "a.log.20230216.16420"}) {
    Touch(name);
  }
  std::vector<std::pair<std::string, long long>> got;
  for (const backupInfo& b : backups(file_.string())) got.emplace_back(b.ts, b.index);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, long long>>{
                     {"20231231.2359", 1},
                     {"20230216.1642", 10},
                     {"20230216.1642", 2},
                     {"20230216.1642", 0},
                     {"20230101.0000", 0},
                 }));
}

// A backup is "<file>.YYYYMMDD.HHMM" with an optional ".<number>": ASCII
// digits exactly where they belong and nothing else after the name.
TEST_F(LogFileTest, BackupNamesAcceptedAndRefused) {
  struct Row {
    std::string suffix;  // after "a.log."
    bool accepted;
    long long index;
  };
  const std::vector<Row> rows = {
      {"20230216.1642", true, 0},
      {"20230216.1642.0", true, 0},
      {"20230216.1642.7", true, 7},
      {"20230216.1642.007", true, 7},
      {"99999999.9999.123456", true, 123456},
      {"20230216.1642.", false, 0},       // a dot without a number
      {"20230216.1642..1", false, 0},
      {"20230216.1642.1.2", false, 0},
      {"20230216.1642.+1", false, 0},
      {"20230216.1642.-1", false, 0},
      {"20230216.1642.1a", false, 0},
      {"20230216.1642.a1", false, 0},
      {"20230216.1642 ", false, 0},
      {"20230216.1642\n", false, 0},
      {"20230216.1642.1\n", false, 0},
      {"20230216.16421", false, 0},       // five digits of time
      {"2023021.61642", false, 0},        // the dot one place early
      {"20230216x1642", false, 0},
      {"2023021\xd9\xa1.1642", false, 0},  // a non-ASCII digit (Arabic-Indic one)
      {"20230216.164 ", false, 0},
      {"-2023021.1642", false, 0},
      {"20230216.1642-1", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("a.log." + row.suffix);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Touch("a.log." + row.suffix);
    const std::vector<backupInfo> got = backups(file_.string());
    if (!row.accepted) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ts, row.suffix.substr(0, 13));
    EXPECT_EQ(got[0].index, row.index);
    EXPECT_EQ(got[0].path, (dir_ / ("a.log." + row.suffix)).string());
  }
}

TEST_F(LogFileTest, MaxSizeZeroOrLessNeverRotates) {
  for (const std::int64_t maxSize : {0L, -1L}) {
    auto w = Open({.MaxSize = maxSize});
    for (int i = 0; i < 100; ++i) Write(*w, std::string(100, 'q'));
    EXPECT_EQ(Names(), std::vector<std::string>{"a.log"});
    fs::remove(file_);
  }
}

TEST_F(LogFileTest, FollowsThePathWhenTheFileIsMovedOrRemoved) {
  auto w = Open({});
  Write(*w, "one\n");
  fs::remove(file_);
  Write(*w, "two\n");
  EXPECT_EQ(ReadFile(file_), "two\n");
  fs::rename(file_, dir_ / "moved");
  Write(*w, "three\n");
  EXPECT_EQ(ReadFile(file_), "three\n");
  EXPECT_EQ(ReadFile(dir_ / "moved"), "two\n");
}

TEST_F(LogFileTest, FilesAreCreatedWithMode0640) {
  const mode_t old = ::umask(022);
  auto w = Open({.MaxSize = 4});
  Write(*w, "1234");
  Write(*w, "5");  // rotated: a fresh file
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LogFileTest, OpenAndCloseErrors) {
  const std::string missing = (dir_ / "no" / "a.log").string();
  auto [none, err] = New(missing, {});
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_EQ(err.Text().rfind("open " + missing + ": ", 0), 0u) << err.Text();

  auto w = Open({});
  EXPECT_FALSE(w->Close());
  const hb::Error again = w->Close();
  EXPECT_EQ(again.Errno(), EINVAL);
  EXPECT_EQ(again.Text(), "invalid argument");
  Write(*w, "reopened\n");  // a write opens the file again
  EXPECT_EQ(ReadFile(file_), "reopened\n");

  // A write that cannot open the file writes nothing and reports why.
  fs::remove_all(dir_);
  const auto [n, werr] = w->Write("lost\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(werr.Errno(), ENOENT);
}

// Captures redirect the process's descriptors, so they run in a child.
TEST_F(LogFileTest, CapturedStderrAndStdoutFollowRotation) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto [w, err] = New(file_.string(), {.MaxSize = 10, .CaptureStderr = true, .CaptureStdout = true});
    if (err) ::_exit(2);
    w->SetClock([this] { return now_; });
    (void)w->Write("0123456789");
    (void)!::write(STDERR_FILENO, "E1\n", 3);
    (void)!::write(STDOUT_FILENO, "O1\n", 3);
    (void)w->Write("x\n");  // over the limit: rotates and captures again
    (void)!::write(STDERR_FILENO, "E2\n", 3);
    (void)!::write(STDOUT_FILENO, "O2\n", 3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(dir_ / "a.log.20230216.1642"), "0123456789E1\nO1\n");
  EXPECT_EQ(ReadFile(file_), "x\nE2\nO2\n");
}

}  // namespace
}  // namespace hb::log::logfile
