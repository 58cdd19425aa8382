#include "log/log.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace hb::log {
namespace {

namespace fs = std::filesystem;

const std::string kPid = std::to_string(::getpid());

// Replaces "{pid}" by the process ID.
std::string WithPid(std::string text) {
  for (std::size_t at; (at = text.find("{pid}")) != std::string::npos;) text.replace(at, 5, kPid);
  return text;
}

// The line without the "YYYY/MM/DD HH:MM:SS " that starts it; a line without
// that header is returned marked so that comparisons fail.
std::string Body(const std::string& line) {
  static const RE2 header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (!RE2::PartialMatch(line, header)) return "NO DATE/TIME: " + line;
  return line.substr(20);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using hb::testing::TempDir;

// Each test starts at level INFO with lines captured in memory, and leaves
// the process logging to standard error again.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetLevel(LogLevel::Info);
    UseOutput([lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->all.emplace_back(line);
    });
  }
  void TearDown() override {
    SetLevel(LogLevel::Info);
    UseStderr();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(lines_->mu);
    return lines_->all;
  }
  // The lines written since the last call, without date and time.
  std::vector<std::string> TakeBodies() {
    std::lock_guard lock(lines_->mu);
    std::vector<std::string> out;
    for (const std::string& l : lines_->all) out.push_back(Body(l));
    lines_->all.clear();
    return out;
  }

 private:
  struct Captured {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Captured> lines_ = std::make_shared<Captured>();
};

TEST_F(LogTest, DefaultLineHasDateTimeTagPidAndMessage) {
  Println("OS:", "linux", "5.4.0-1045-aws");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)")) << lines[0];
  EXPECT_EQ(Body(lines[0]), WithPid("[INFO] pid[{pid}] OS: linux 5.4.0-1045-aws\n"));
}

TEST_F(LogTest, LevelsDecideWhatIsWrittenAndWhetherThePidIsShown) {
  struct Row {
    int level;
    std::function<void()> op;
    std::string want;  // "" when nothing may be written
  };
  const std::vector<Row> rows = {
      {3, [] { Println("x"); }, ""},
      {3, [] { Warnln("hello"); }, "[WARN] hello\n"},
      {3, [] { Printf("%d", 1); }, ""},
      {4, [] { Warnf("x=%d", 5); }, "[WARN] pid[{pid}] x=5\n"},
      {4, [] { Print("a:", "b"); }, "[INFO] pid[{pid}] a:b\n"},
      {4, [] { Debugln("d"); }, ""},
      {4, [] { Write(LogLevel::Verbose, "v"); }, ""},
      {5, [] { Write(LogLevel::Verbose, "v", 1); }, "[VERBOSE] pid[{pid}] v1\n"},
      {6, [] { Debugf("%v", 1.5); }, "[DEBUG] pid[{pid}] 1.5\n"},
      {6, [] { Debug("a", 1, 2); }, "[DEBUG] pid[{pid}] a1 2\n"},
      {6, [] { Writeln(6, "a", "b"); }, "[DEBUG] pid[{pid}] a b\n"},
      {6, [] { Writef(LogLevel::Source, "%d", 1); }, ""},
      {1, [] { Warn("w"); }, ""},
      {1, [] { Write(LogLevel::Fatal, "f"); }, "[FATAL] f\n"},
      {1, [] { Write(LogLevel::Disabled, "z"); }, "[DISABLED] z\n"},
      {0, [] { Write(LogLevel::Fatal, "f"); }, ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SetLevel(rows[i].level);
    rows[i].op();
    const auto bodies = TakeBodies();
    if (rows[i].want.empty()) {
      EXPECT_TRUE(bodies.empty()) << "row #" << i << " wrote " << bodies[0];
    } else {
      ASSERT_EQ(bodies.size(), 1u) << "row #" << i;
      EXPECT_EQ(bodies[0], WithPid(rows[i].want)) << "row #" << i;
    }
  }
}

TEST_F(LogTest, MessageBuilding) {
  const std::vector<std::pair<std::function<void()>, std::string>> rows = {
      {[] { Print("done\n"); }, "done\n"},  // no second line feed
      {[] { Print(); }, "\n"},
      {[] { Println(); }, "\n"},
      {[] { Println("a", 1, hb::Error("e")); }, "a 1 e\n"},
      {[] { Printf("%s=%q", "k", "v"); }, "k=\"v\"\n"},
      {[] { Printf(std::string("%d%%"), 50); }, "50%\n"},
      {[] { Printf("%d"); }, "%!d(MISSING)\n"},
      {[] { Println(LogLevel::Warn, GetLevel()); }, "WARN INFO\n"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].first();
    const auto bodies = TakeBodies();
    ASSERT_EQ(bodies.size(), 1u) << "row #" << i;
    EXPECT_EQ(bodies[0], WithPid("[INFO] pid[{pid}] " + rows[i].second)) << "row #" << i;
  }
}

TEST_F(LogTest, SetLevelClampsAndSourceShowsTheCallersPosition) {
  SetLevel(9);
  EXPECT_EQ(GetLevel(), LogLevel::Source);
  const int line = __LINE__ + 1;
  Debugln("here");
  Printf("n=%d", 1);
  Write(LogLevel::Debug, "w");
  Logger{}.Warnln("via logger");
  CurrentWriter()->Println("plain");
  const auto at = [](int l) { return "log_test.cpp:" + std::to_string(line + l) + ": "; };
  EXPECT_EQ(TakeBodies(), (std::vector<std::string>{
                              WithPid(at(0) + "[DEBUG] pid[{pid}] here\n"),
                              WithPid(at(1) + "[INFO] pid[{pid}] n=1\n"),
                              WithPid(at(2) + "[DEBUG] pid[{pid}] w\n"),
                              WithPid(at(3) + "[WARN] pid[{pid}] via logger\n"),
                              at(4) + "plain\n",
                          }));

  SetLevel(LogLevel::Debug);  // positions off again
  Debugln("there");
  EXPECT_EQ(TakeBodies(), std::vector<std::string>{WithPid("[DEBUG] pid[{pid}] there\n")});

  SetLevel(-3);
  EXPECT_EQ(GetLevel(), LogLevel::Disabled);
  Println("x");
  Write(LogLevel::Fatal, "x");
  EXPECT_TRUE(Lines().empty());
}

TEST(LevelName, NamesAndTextForm) {
  const std::vector<std::pair<int, std::string>> names = {
      {0, "DISABLED"}, {1, "FATAL"},   {2, "ERROR"}, {3, "WARN"},         {4, "INFO"},
      {5, "VERBOSE"},  {6, "DEBUG"},   {7, "SOURCE"}, {8, "LogLevel(8)"}, {-1, "LogLevel(-1)"},
  };
  for (const auto& [level, name] : names) EXPECT_EQ(LevelName(static_cast<LogLevel>(level)), name);
  EXPECT_EQ(Sprintf("%v|%d|%q", LogLevel::Warn, LogLevel::Warn, LogLevel::Debug), "WARN|3|\"DEBUG\"");
}

TEST_F(LogTest, PanicWritesAtErrorAndAboveButAlwaysThrowsTheMessage) {
  struct Row {
    int level;
    std::function<void()> op;
    std::string what;
    std::string line;  // "" when nothing may be written
  };
  const std::vector<Row> rows = {
      {4, [] { Panic("a:", "b"); }, "a:b", "[FATAL] pid[{pid}] a:b\n"},
      {4, [] { Panicf("n=%d", 3); }, "n=3", "[FATAL] pid[{pid}] n=3\n"},
      {4, [] { Panicln("x", 1); }, "x 1\n", "[FATAL] pid[{pid}] x 1\n"},
      {2, [] { Logger{}.Panic("e"); }, "e", "[FATAL] e\n"},
      {1, [] { Panic("quiet"); }, "quiet", ""},
      {0, [] { Panicf("off"); }, "off", ""},
      {0, [] { CurrentWriter()->Panicln("raw"); }, "raw\n", "raw\n"},  // the line writer ignores the level
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SetLevel(rows[i].level);
    try {
      rows[i].op();
      ADD_FAILURE() << "row #" << i << " did not throw";
    } catch (const PanicError& e) {
      EXPECT_EQ(e.what(), rows[i].what) << "row #" << i;
    }
    const auto bodies = TakeBodies();
    if (rows[i].line.empty()) {
      EXPECT_TRUE(bodies.empty()) << "row #" << i;
    } else {
      ASSERT_EQ(bodies.size(), 1u) << "row #" << i;
      EXPECT_EQ(bodies[0], WithPid(rows[i].line)) << "row #" << i;
    }
  }
}

void WriteAtExit() { (void)!::write(STDERR_FILENO, "ATEXIT", 6); }

TEST_F(LogTest, FatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        UseStderr();
        Fatalf("bad %s", "thing");
      },
      ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] bad thing)");
  // Exit handlers do not run: the line is the last thing written.
  EXPECT_EXIT(
      {
        UseStderr();
        std::atexit(WriteAtExit);
        Fatal("boom");
      },
      ::testing::ExitedWithCode(1), "boom\n$");
  // Silent at level DISABLED, but the process still ends.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(LogLevel::Disabled);
        Fatalln("not shown");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(LogLevel::Disabled);
        CurrentWriter()->Fatalln("writer", 1);
      },
      ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ writer 1\n$");
}

TEST_F(LogTest, LineWriterFlagsAndPrefix) {
  std::vector<std::string> got;
  const auto sink = [&got](std::string_view line) { got.emplace_back(line); };
  LineWriter bare(sink, 0);
  bare.Print("x", 1, 2);
  bare.Printf("%s", "ends\n");
  LineWriter prefixed(sink, LineWriter::Lshortfile, "pre: ");
  const int line = __LINE__ + 1;
  prefixed.Println("y");
  EXPECT_EQ(got, (std::vector<std::string>{"x1 2\n", "ends\n", "pre: log_test.cpp:" + std::to_string(line) + ": y\n"}));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  const fs::path path = dir.path() / "lines";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  UseOutput(fd);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string fill(100 + 300 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Printf("t%d-%d %s", t, i, fill);
    });
  }
  for (auto& th : threads) th.join();
  UseStderr();
  ::close(fd);

  std::istringstream in(ReadFile(path));
  std::map<int, int> next;  // per thread, the next line number expected
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    const std::string body = Body(line);
    int t = 0;
    int n = 0;
    std::string fill;
    ASSERT_TRUE(RE2::FullMatch(body, R"(\[INFO\] pid\[\d+\] t(\d)-(\d+) ([a-z]+))", &t, &n, &fill)) << body;
    EXPECT_EQ(n, next[t]++);
    EXPECT_EQ(fill, std::string(100 + 300 * t, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogTest, UseLogfileKeepsFlagsAndFailsWithoutChangingTheOutput) {
  TempDir dir;
  const hb::Error bad = UseLogfile((dir.path() / "missing" / "a.log").string(), {});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Errno(), ENOENT);
  EXPECT_EQ(bad.Text().rfind("open " + (dir.path() / "missing" / "a.log").string() + ": ", 0), 0u) << bad.Text();
  Println("still captured");
  EXPECT_EQ(TakeBodies().size(), 1u);

  SetLevel(LogLevel::Source);
  const fs::path path = dir.path() / "a.log";
  ASSERT_FALSE(UseLogfile(path.string(), {.MaxSize = 1000, .MaxBackups = 2}));
  const int line = __LINE__ + 1;
  Debugf("to %s", "file");
  EXPECT_EQ(Body(ReadFile(path)), WithPid("log_test.cpp:" + std::to_string(line) + ": [DEBUG] pid[{pid}] to file\n"));
  EXPECT_TRUE(Lines().empty());
}

// A stand-in for the syslog daemon: a Unix socket bound at a temporary path.
class FakeSyslog {
 public:
  FakeSyslog(const fs::path& path, int type) : path_(path) {
    fd_ = ::socket(AF_UNIX, type, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             (type == SOCK_DGRAM || ::listen(fd_, 1) == 0);
  }
  ~FakeSyslog() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  bool bound() const { return bound_; }

  // One message; for a stream, the bytes up to the first line feed.
  std::string Receive(int type) {
    char buf[4096];
    if (type == SOCK_DGRAM) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
    if (conn_ < 0) conn_ = ::accept(fd_, nullptr, nullptr);
    std::string out;
    while (out.empty() || out.back() != '\n') {
      const ssize_t n = ::read(conn_, buf, 1);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  int conn_ = -1;
  bool bound_ = false;
};

TEST_F(LogTest, SyslogLinesHaveTheDaemonsFormatAndNoDateTime) {
  const std::string stamp = R"(<6>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d{2}:\d{2}:\d{2} )";
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    TempDir dir;
    FakeSyslog daemon(dir.path() / "log", type);
    ASSERT_TRUE(daemon.bound());
    SetLevel(LogLevel::Info);
    ASSERT_FALSE(UseSyslogAt((dir.path() / "log").string(), "hb-test"));
    Warnln("disk full");
    EXPECT_TRUE(RE2::FullMatch(daemon.Receive(type),
                               stamp + WithPid(R"(hb-test\[{pid}\]: \[WARN\] pid\[{pid}\] disk full\n)")));
    SetLevel(LogLevel::Source);
    const int line = __LINE__ + 1;
    Debug("traced");
    EXPECT_TRUE(RE2::FullMatch(daemon.Receive(type),
                               stamp + WithPid(R"(hb-test\[{pid}\]: log_test\.cpp:)" + std::to_string(line) +
                                               R"(: \[DEBUG\] pid\[{pid}\] traced\n)")));
    UseStderr();
  }
  TempDir dir;
  const hb::Error err = UseSyslogAt((dir.path() / "nobody").string(), "x");
  EXPECT_EQ(err.Text(), "Unix syslog delivery error");
}

TEST_F(LogTest, LoggerRecordForwards) {
  const Logger logger;
  logger.Warnf("x=%d", 5);
  logger.Println("a", 2);
  logger.Debug("hidden");
  logger.Writeln(LogLevel::Error, "e");
  EXPECT_EQ(TakeBodies(), (std::vector<std::string>{WithPid("[WARN] pid[{pid}] x=5\n"), WithPid("[INFO] pid[{pid}] a 2\n"),
                                                    WithPid("[ERROR] pid[{pid}] e\n")}));
}

}  // namespace
}  // namespace hb::log
