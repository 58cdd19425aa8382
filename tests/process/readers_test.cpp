// The readers of /proc/<pid>/* files: the stat line's fields (odd command
// names, short and cut lines, zombies), the io, status and file-nr parsers,
// and the reader on trees made here and on the real /proc.
#include "process/readers.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace hb::process {
namespace {

namespace fs = std::filesystem;

// A full line as the kernel writes it for a sleeping process (52 fields).
const std::string kTail =
    " S 1 1234 1234 0 -1 4194560 120 0 3 0 250 75 0 0 20 0 4 0 98765 11111111 100 18446744073709551615 1 1 0 0 0 "
    "0 0 4096 1256 0 0 0 17 1 0 0 7 0 0 0 0 0 0 0 0 0 0\n";

// For a case expecting an error, only the returned code is checked; comm and state apply to
// successful parses.
struct StatCase {
  const char* what;
  std::string line;
  StatError err;
  std::string comm;
  std::string state;
};

TEST(ProcStats, CutsTheCommandBetweenTheFirstAndLastParenthesis) {
  // The command runs from the first '(' to the last ')', so blanks, inner parentheses, a ") S "
  // sequence and a newline stay inside it; in "1234 (a) S b)" the command is "a) S b" and the
  // state comes from kTail. Short lines such as the kernel thread and the zombie still parse.
  const std::vector<StatCase> cases{
      {"plain", "1234 (bash)" + kTail, StatError::None, "bash", "S"},
      {"blanks", "1234 (tmux: server)" + kTail, StatError::None, "tmux: server", "S"},
      {"parentheses", "1234 (my (odd) cmd)" + kTail, StatError::None, "my (odd) cmd", "S"},
      {"closing parenthesis and blank", "1234 (a) S b)" + kTail, StatError::None, "a) S b", "S"},
      {"newline", "1234 (two\nlines)" + kTail, StatError::None, "two\nlines", "S"},
      {"empty command", "1234 ()" + kTail, StatError::None, "", "S"},
      {"kernel thread", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 1 0 0 20 0 1 0 3 0 0\n", StatError::None,
       "kthreadd", "S"},
      {"zombie", "4321 (defunct) Z 1 4321 4321 0 -1 4227148 0 0 0 0 0 0 0 0 20 0 1 0 500 0 0\n", StatError::None,
       "defunct", "Z"},
      {"ends after the command", "1234 (cmd)", StatError::UnexpectedEnd, "", ""},
      {"no parenthesis", "1234 cmd S", StatError::CommandNotFound, "", ""},
      {"cut right after the parenthesis", "1234 (", StatError::CommandNotFound, "", ""},
      {"cut inside the command", "1234 (cmd S 1 2", StatError::CommandNotEnded, "", ""},
      {"empty", "", StatError::CommandNotFound, "", ""},
  };
  for (const auto& c : cases) {
    ProcStats st;
    EXPECT_EQ(st.Parse(1234, c.line), c.err) << c.what;
    // Accessors are only meaningful after a successful parse, so the rest is skipped on error.
    if (c.err != StatError::None) continue;
    EXPECT_EQ(st.Pid(), 1234u) << c.what;
    EXPECT_EQ(st.Comm(), c.comm) << c.what;
    EXPECT_EQ(st.State(), c.state) << c.what;
  }
  EXPECT_STREQ(StatErrorText(StatError::UnexpectedEnd), "Bad format: unexpected end of line");
  EXPECT_STREQ(StatErrorText(StatError::CommandNotFound), "Bad format: command not found");
  EXPECT_STREQ(StatErrorText(StatError::CommandNotEnded), "Bad format: command not properly ended");
}

TEST(ProcStats, FieldsByPositionWithShortLinesGivingZero) {
  // The fields view the line: it must outlive them.
  const std::string line = "1234 (my (odd) cmd)" + kTail;
  ProcStats st;
  ASSERT_EQ(st.Parse(1234, line), StatError::None);
  EXPECT_EQ(st.Ppid(), 1);
  EXPECT_EQ(st.Tpgid(), -1);
  EXPECT_EQ(st.Minflt(), 120u);
  EXPECT_EQ(st.Utime(), 250u);
  EXPECT_EQ(st.Stime(), 75u);
  EXPECT_EQ(st.NumThreads(), 4);
  EXPECT_EQ(st.Starttime(), 98765u);
  EXPECT_EQ(st.Vsize(), 11111111u);
  // The stat field holds 100 pages; Rss returns bytes, so it is multiplied by the page size.
  EXPECT_EQ(st.Rss(), 100 * ProcStats::PageSize());
  // The largest 64-bit value in the line is kept exactly, with no overflow.
  EXPECT_EQ(st.Rsslim(), 18446744073709551615u);
  EXPECT_EQ(st.ExitSignal(), 17);
  EXPECT_EQ(st.Processor(), 1);
  EXPECT_EQ(st.DelayacctBlkioTicks(), 7u);
  EXPECT_EQ(st.CGuestTime(), 0);

  // A line cut after the state (a short read): the missing positions are 0.
  ASSERT_EQ(st.Parse(99, "99 (cut) R 1 2\n"), StatError::None);
  EXPECT_EQ(st.Ppid(), 1);
  EXPECT_EQ(st.Pgrp(), 2);
  EXPECT_EQ(st.Session(), 0);
  EXPECT_EQ(st.Utime(), 0u);
  EXPECT_EQ(st.Rss(), 0u);
  EXPECT_EQ(st.CGuestTime(), 0);

  // A field that is not a number gives 0; a negative text in an unsigned
  // field too.
  ASSERT_EQ(st.Parse(99, "99 (bad) R x 2 3 4 5 6 -7 8\n"), StatError::None);
  EXPECT_EQ(st.Ppid(), 0);
  EXPECT_EQ(st.Pgrp(), 2);
  EXPECT_EQ(st.Flags(), 6u);
  EXPECT_EQ(st.Minflt(), 0u);
  EXPECT_EQ(st.Cminflt(), 8u);
}

TEST(ProcStats, ParsesEachFieldOnceAndForgetsThePreviousLine) {
  std::string line = "7 (x) S 1 0 0 0 -1 0 0 0 0 0 300 0\n";
  ProcStats st;
  ASSERT_EQ(st.Parse(7, line), StatError::None);
  EXPECT_EQ(st.Utime(), 300u);
  // The value is kept: the text is not read again.
  line[line.find("300")] = '9';
  EXPECT_EQ(st.Utime(), 300u);
  // A new line resets every field.
  ASSERT_EQ(st.Parse(8, "8 (y) R 1 0 0 0 -1 0 0 0 0 0 5\n"), StatError::None);
  EXPECT_EQ(st.Utime(), 5u);
  EXPECT_EQ(st.Stime(), 0u);
}

TEST(ParseIOStats, CountersAndFailures) {
  const std::string full =
      "rchar: 6976\nwchar: 12\nsyscr: 10\nsyscw: 3\nread_bytes: 4096\nwrite_bytes: 8192\n"
      "cancelled_write_bytes: 512\n";
  IOStats io;
  // nullptr means success; any failure returns a message instead.
  EXPECT_EQ(ParseIOStats(full, io), nullptr);
  EXPECT_EQ(io.Rchar, 6976u);
  EXPECT_EQ(io.Wchar, 12u);
  EXPECT_EQ(io.Syscr, 10u);
  EXPECT_EQ(io.Syscw, 3u);
  EXPECT_EQ(io.ReadBytes, 4096u);
  EXPECT_EQ(io.WriteBytes, 8192u);
  EXPECT_EQ(io.CancelledWriteBytes, 512u);

  struct Case {
    const char* what;
    std::string content;
    bool ok;
    uint64_t rchar;
    uint64_t wchar;
  };
  // At least one known counter must parse; a final line without a newline is ignored, and one bad
  // or negative number fails the whole content.
  const std::vector<Case> cases{
      {"missing keys give 0", "rchar: 5\n", true, 5, 0},
      {"unknown keys are skipped", "rchar: 5\nfuture_key: 9\n", true, 5, 0},
      {"last line without newline is not used", "rchar: 5\nwchar: 6", true, 5, 0},
      {"nothing but text", "no counters here\n", false, 0, 0},
      {"empty", "", false, 0, 0},
      {"number that does not parse", "rchar: 5\nwchar: many\n", false, 0, 0},
      {"negative number", "rchar: -5\n", false, 0, 0},
      {"key missing", ": 5\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    IOStats got;
    const char* err = ParseIOStats(c.content, got);
    EXPECT_EQ(err == nullptr, c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(got.Rchar, c.rchar) << c.what;
    EXPECT_EQ(got.Wchar, c.wchar) << c.what;
  }
  IOStats none;
  // Text with no counter at all gets this fixed message.
  EXPECT_STREQ(ParseIOStats("text\n", none), "failed to parse any IO counters");
}

TEST(ParseContextSwitches, BothCountersOrNothing) {
  struct Case {
    const char* what;
    std::string content;
    uint64_t voluntary;
    uint64_t nonvoluntary;
  };
  // Both counters must be present, each followed by a tab and a number; otherwise both are 0.
  const std::vector<Case> cases{
      {"status file", "Name:\tbash\nThreads:\t1\nvoluntary_ctxt_switches:\t150\nnonvoluntary_ctxt_switches:\t7\n",
       150, 7},
      {"one missing", "voluntary_ctxt_switches:\t150\n", 0, 0},
      {"not a number", "voluntary_ctxt_switches:\tx\nnonvoluntary_ctxt_switches:\t7\n", 0, 0},
      {"blank instead of tab", "voluntary_ctxt_switches: 1\nnonvoluntary_ctxt_switches: 7\n", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    const ContextSwitches cs = ParseContextSwitches(c.content);
    EXPECT_EQ(cs.voluntary, c.voluntary) << c.what;
    EXPECT_EQ(cs.nonvoluntary, c.nonvoluntary) << c.what;
  }
}

TEST(ParseFileNr, AllocatedLessFree) {
  struct Case {
    const char* what;
    std::string content;
    uint32_t want;
  };
  // Exactly three fields ending in a newline are needed; the result is the first minus the second,
  // 5000 - 200 = 4800, and more free than allocated gives 0 instead of wrapping.
  const std::vector<Case> cases{
      {"blanks", "5000 200 100000\n", 4800},
      {"tabs, as the kernel writes it", "1704\t0\t9223372036854775807\n", 1704},
      {"no newline", "5000 200 100000", 0},
      {"two numbers", "5000 200\n", 0},
      {"four numbers", "5000 200 1 2\n", 0},
      {"not numbers", "a b c\n", 0},
      {"more free than allocated", "5 200 100000\n", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFileNr(c.content), c.want) << c.what;
}

// A proc tree made by hand.
class FakeProc : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& content) {
    const fs::path p = tmp_.path() / rel;
    fs::create_directories(p.parent_path());
    // Binary mode writes the content byte for byte, embedded NULs included.
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string Root() const { return tmp_.path().string(); }

  hb::testing::TempDir tmp_{"hb-proc"};
};

TEST_F(FakeProc, ListsDirectoriesNamedByNumbersThatFit32Bits) {
  // Only directories whose whole name is a number up to 4294967295 count; 4294967296, "self",
  // "12abc" and the plain file "77" are skipped.
  Write("10/stat", "x");
  Write("9/stat", "x");
  Write("300/stat", "x");
  Write("4294967295/stat", "x");
  Write("4294967296/stat", "x");
  Write("self/stat", "x");
  Write("12abc/stat", "x");
  Write("77", "a file, not a process");
  ProcReader r(Root());
  std::vector<uint32_t> pids{42};
  ASSERT_EQ(r.ListPids(pids), 0);
  // The result replaces the earlier {42} and is sorted by number, so 9 comes before 10.
  EXPECT_EQ(pids, (std::vector<uint32_t>{9, 10, 300, 4294967295u}));
  // The held directory is read again from its start.
  ASSERT_EQ(r.ListPids(pids), 0);
  EXPECT_EQ(pids.size(), 4u);
}

TEST_F(FakeProc, MissingRootAndVanishedProcesses) {
  ProcReader missing(Root() + "/nothing");
  std::vector<uint32_t> pids;
  // A missing root returns the errno rather than throwing.
  EXPECT_EQ(missing.ListPids(pids), ENOENT);

  ProcReader r(Root());
  ProcStats st;
  const ReadStatus gone = r.ReadStat(555, st);
  EXPECT_TRUE(gone.Failed());
  EXPECT_TRUE(gone.Vanished());
  // The text is "open ", the path, then the system's error message.
  EXPECT_EQ(gone.Text(r.PathOf(555, "stat")), "open " + Root() + "/555/stat: No such file or directory");
  // ESRCH also counts as vanished; a permission error or a parse error (errnum 0) does not.
  EXPECT_TRUE((ReadStatus{ESRCH, nullptr}.Vanished()));
  EXPECT_FALSE((ReadStatus{EACCES, nullptr}.Vanished()));
  EXPECT_FALSE((ReadStatus{0, "Bad format: command not found"}.Vanished()));
}

TEST_F(FakeProc, ReadsTheFilesOfAProcess) {
  // Trailing blanks make the stat line longer than the fields it holds.
  Write("31/stat", "31 (a b) S 1 0 0 0 -1 0 0 0 0 0 12 34" + std::string(200, ' ') + "\n");
  // Longer than the first buffer: read on until the end.
  std::string ioText = "rchar: 1\n";
  // Sixty unknown counters push "wchar" past the first read buffer, so it is only found if reading
  // goes on.
  for (int i = 0; i < 60; ++i) ioText += "future_counter_" + std::to_string(i) + ": 7\n";
  Write("31/io", ioText + "wchar: 2\n");
  Write("31/status", "voluntary_ctxt_switches:\t5\nnonvoluntary_ctxt_switches:\t6\n");
  // The command line keeps its embedded NULs, 18 bytes in all.
  Write("31/cmdline", std::string("prog\0--host-id=42\0", 18));
  Write("32/stat", "32 (cut");
  Write("sys/fs/file-nr", "900\t100\t5000\n");
  ProcReader r(Root());
  ProcStats st;
  ASSERT_FALSE(r.ReadStat(31, st).Failed());
  EXPECT_EQ(st.Comm(), "a b");
  EXPECT_EQ(st.Utime(), 12u);
  EXPECT_EQ(st.Stime(), 34u);
  const ReadStatus cut = r.ReadStat(32, st);
  EXPECT_FALSE(cut.Vanished());
  // A cut stat line is a format error, not a vanished process; Text prefixes it with the given
  // path.
  EXPECT_EQ(cut.Text("32/stat"), "32/stat: Bad format: command not properly ended");

  IOStats io;
  ASSERT_FALSE(r.ReadIO(31, io).Failed());
  EXPECT_EQ(io.Wchar, 2u);
  // Pid 32 has no io file, so ReadIO reports it as vanished.
  EXPECT_TRUE(r.ReadIO(32, io).Vanished());

  const ContextSwitches cs = r.ReadContextSwitches(31);
  EXPECT_EQ(cs.voluntary, 5u);
  EXPECT_EQ(cs.nonvoluntary, 6u);
  // A missing status file gives zero counters.
  EXPECT_EQ(r.ReadContextSwitches(32).voluntary, 0u);

  std::string_view cmd;
  ASSERT_FALSE(r.ReadCmdline(31, cmd).Failed());
  EXPECT_EQ(cmd, std::string_view("prog\0--host-id=42\0", 18));
  // The total is allocated minus free from sys/fs/file-nr: 900 - 100 = 800.
  EXPECT_EQ(r.TotalDescriptorCount(), 800u);
}

TEST_F(FakeProc, CountsDescriptorEntriesFastAndByName) {
  for (int fd : {0, 1, 2}) Write("40/fdinfo/" + std::to_string(fd), "pos: 0\n");
  // An empty fdinfo directory counts 0, and a missing one (pid 43) counts 0 too.
  fs::create_directories(tmp_.path() / "41/fdinfo");
  for (int fd = 0; fd < 3000; ++fd) Write("42/fdinfo/" + std::to_string(fd), "");
  ProcReader r(Root());
  for (bool fast : {true, false}) {
    // Both counting methods must agree on every directory.
    r.SetFastDescriptorCount(fast);
    EXPECT_EQ(r.DescriptorCount(40), 3u) << fast;
    EXPECT_EQ(r.DescriptorCount(41), 0u) << fast;
    // More entries than one buffer of directory records holds.
    EXPECT_EQ(r.DescriptorCount(42), 3000u) << fast;
    EXPECT_EQ(r.DescriptorCount(43), 0u) << fast;
  }
  // No "self" in this tree: io cannot be read and the fast count gives 0.
  r.Probe();
  EXPECT_FALSE(r.IOAvailable());
  EXPECT_FALSE(r.FastDescriptorCount());
}

TEST(ProcReaderLive, OwnProcessAgreesWithTheKernel) {
  ProcReader r("/proc");
  r.Probe();
  EXPECT_TRUE(r.IOAvailable());
  EXPECT_TRUE(r.FastDescriptorCount());

  const uint32_t own = static_cast<uint32_t>(::getpid());
  std::vector<uint32_t> pids;
  ASSERT_EQ(r.ListPids(pids), 0);
  // binary_search is valid because ListPids returns pids sorted.
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), own));

  ProcStats st;
  ASSERT_FALSE(r.ReadStat(own, st).Failed());
  EXPECT_EQ(st.Ppid(), ::getppid());
  // The process reading its own stat is running at that moment, so its state is R.
  EXPECT_EQ(st.State(), "R");

  // Two more descriptors open are two more counted.
  const uint32_t before = r.DescriptorCount(own);
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Assumes no other thread opens or closes descriptors between the two counts.
  EXPECT_EQ(r.DescriptorCount(own), before + 2);
  ::close(a);
  ::close(b);
  EXPECT_GT(r.TotalDescriptorCount(), 0u);
}

// Without privileges the io file of another user's process cannot be opened:
// an error that is not a vanished process.
TEST(ProcReaderLive, IoOfAnotherUsersProcessIsDeniedWithoutPrivileges) {
  // Only root can switch to another user in the child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user, since after giving up root the group could no longer
    // be changed; exit codes 10 to 13 each mark a different failed step, 0 only a denial with
    // EACCES.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    ProcReader r("/proc");
    IOStats io;
    // The parent still runs as root, so its io file now belongs to another user.
    const ReadStatus s = r.ReadIO(static_cast<uint32_t>(::getppid()), io);
    if (!s.Failed()) _exit(11);
    if (s.Vanished()) _exit(12);
    _exit(s.errnum == EACCES ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must exit normally; a crash or signal fails here rather than being read as a code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace hb::process
