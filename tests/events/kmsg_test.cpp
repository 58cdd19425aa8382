/*
 * Checks the parsing of kernel log records, the joining of raw reads into whole records, and the
 * search for the process that an out-of-memory kill names. ParseKmsgRecord takes one record's
 * bytes and returns an optional-like result holding the numeric header, the flags, the message
 * text and the key/value continuation lines. KmsgSplitter::Feed is called once per read and
 * returns only records whose closing newline has arrived. FindKilledProcess updates a
 * KilledProcess that is passed in, so whatever it held beforehand matters.
 */
#include "events/kmsg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hb::events {
namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

TEST(ParseKmsgRecord, ReadsHeaderMessageAndContinuationLines) {
  // Each case pairs one record's bytes with the fields the parser must give. The flags fall back
  // to "-" when the header has only three fields, as the "no flags" case shows, and the final
  // newline is optional, as "cut short" shows.
  struct Case {
    const char* bytes;
    unsigned priority;
    uint64_t sequence, timestampUs;
    const char* flags;
    const char* message;
    Props properties;
  } cases[] = {
      {"6,346,11472345925,-;hb_collectors_t[10097]: segfault at 7f8e\n", 6, 346, 11472345925, "-",
       "hb_collectors_t[10097]: segfault at 7f8e", {}},
      {"14,348,20701668889,-;written by a user\n", 14, 348, 20701668889, "-", "written by a user", {}},
      {"3,12,99,c;usb 1-1: new device\n SUBSYSTEM=usb\n DEVICE=c189:1\n", 3, 12, 99, "c", "usb 1-1: new device",
       {{"SUBSYSTEM", "usb"}, {"DEVICE", "c189:1"}}},
      // Fields after the flags are newer kernels' business.
      {"4,5,6,-,caller=T12;more fields\n", 4, 5, 6, "-", "more fields", {}},
      {"4,5,6;no flags\n", 4, 5, 6, "-", "no flags", {}},
      // Escapes stay as the kernel wrote them; a ";" in the text is text.
      {"4,7,8,-;a\\x0ab; c=d\n", 4, 7, 8, "-", "a\\x0ab; c=d", {}},
      {"0,0,0,-;\n", 0, 0, 0, "-", "", {}},
      {"6,1,2,-;cut short", 6, 1, 2, "-", "cut short", {}},
  };
  for (const Case& c : cases) {
    auto r = ParseKmsgRecord(c.bytes);
    ASSERT_TRUE(r) << c.bytes;
    EXPECT_EQ(r->priority, c.priority) << c.bytes;
    EXPECT_EQ(r->sequence, c.sequence) << c.bytes;
    EXPECT_EQ(r->timestampUs, c.timestampUs) << c.bytes;
    EXPECT_EQ(r->flags, c.flags) << c.bytes;
    EXPECT_EQ(r->message, c.message) << c.bytes;
    EXPECT_EQ(r->properties, c.properties) << c.bytes;
  }
}

TEST(ParseKmsgRecord, RefusesMalformedHeaders) {
  // Each case lacks something the header needs: three unsigned decimal fields, optionally followed
  // by flags, and then a ";" on the first line. The "6, 1" case shows that a number with a leading
  // space is refused.
  const char* cases[] = {
      "",  "\n", "no header here\n", ";only text\n", "6,1;too few fields\n", "6,x,1,-;sequence\n",
      "6,1,-2,-;negative time\n", "-6,1,2,-;negative priority\n", "6,1,2,-\n;semicolon on a later line\n",
      "6, 1,2,-;blank\n",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseKmsgRecord(c)) << '"' << c << '"';
}

TEST(KmsgSplitter, GivesWholeRecordsWhateverTheReadsCut) {
  // The reads go in order into one splitter and every record returned is gathered, so a case
  // checks the joined output, not which read each record came out of; lines that start with a
  // space stay with the record above them.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> records;
  } cases[] = {
      {"one per read", {"6,1,1,-;a\n", "6,2,1,-;b\n"}, {"6,1,1,-;a\n", "6,2,1,-;b\n"}},
      {"two in one read", {"6,1,1,-;a\n6,2,1,-;b\n"}, {"6,1,1,-;a\n", "6,2,1,-;b\n"}},
      {"continuation lines stay with their record",
       {"3,1,1,c;usb\n SUBSYSTEM=usb\n DEVICE=c1\n6,2,1,-;b\n"},
       {"3,1,1,c;usb\n SUBSYSTEM=usb\n DEVICE=c1\n", "6,2,1,-;b\n"}},
      {"cut inside a record", {"6,1,1,-;hel", "lo\n6,2", ",1,-;b\n"}, {"6,1,1,-;hello\n", "6,2,1,-;b\n"}},
      {"unfinished record waits", {"6,1,1,-;a\n6,2,1,-;b"}, {"6,1,1,-;a\n"}},
  };
  for (const Case& c : cases) {
    KmsgSplitter splitter;
    std::vector<std::string> records;
    for (const auto& r : c.reads) {
      for (auto& rec : splitter.Feed(r)) records.push_back(std::move(rec));
    }
    EXPECT_EQ(records, c.records) << c.name;
  }
}

TEST(KmsgSplitter, DropsARunTooLongToBeARecord) {
  KmsgSplitter splitter;
  // A run of kMaxPending + 1 bytes with no newline is thrown away rather than held, and the next
  // Feed starts clean, so the following record comes back whole with none of the x's before it.
  EXPECT_TRUE(splitter.Feed(std::string(KmsgSplitter::kMaxPending + 1, 'x')).empty());
  EXPECT_EQ(splitter.Feed("6,1,1,-;next\n"), std::vector<std::string>{"6,1,1,-;next\n"});
}

TEST(FindKilledProcess, ReadsIdAndNameAfterEitherMarker) {
  // before is what the KilledProcess holds going in. The ID must be decimal digits, blanks around
  // the ID and at the ends of the name are trimmed, and a name cut off by the end of the record
  // stays empty while the ID is kept.
  struct Case {
    const char* record;
    KilledProcess before;
    const char* pid;
    const char* program;
  } cases[] = {
      {"3,100,5,-;Out of memory: Killed process 1234 (mysqld) total-vm:4kB, anon-rss:1kB", {}, "1234", "mysqld"},
      {"6,101,5,-;oom_reaper: reaped process 1234 (mysqld), now anon-rss:0kB", {}, "1234", "mysqld"},
      {"3,1,1,-;Killed process  42  ( my prog ) x", {}, "42", "my prog"},
      {"3,1,1,-;Killed process 4242 (hbtestprog)", {}, "4242", "hbtestprog"},
      // A marker at the very start of a record is no kernel report.
      {"Killed process 1234 (mysqld)", {}, "", ""},
      {"oom_reaper: reaped process 1234 (mysqld)", {}, "", ""},
      // An ID that is no decimal number ends the search in the record, and
      // clears an ID found before.
      {"3,1,1,-;Killed process 12a4 (mysqld)", {"99", ""}, "", ""},
      {"3,1,1,-;Killed process -5 (mysqld)", {}, "", ""},
      {"3,1,1,-;Killed process (mysqld)", {}, "", ""},
      {"3,1,1,-;Killed process abc (x) oom_reaper: reaped process 5 (y)", {}, "", ""},
      // Without a name the next marker is tried.
      {"3,1,1,-;Killed process 5 () oom_reaper: reaped process 6 (z)", {}, "6", "z"},
      {"3,1,1,-;Killed process 5 (   ) and no more", {}, "5", ""},
      {"3,1,1,-;Killed process 5 (unterminated", {}, "5", ""},
      {"3,1,1,-;Killed process 5 no parenthesis", {}, "", ""},
      {"3,1,1,-;Out of memory: Kill process 5 (old wording)", {}, "", ""},
      {"4,1,1,-;mysqld invoked oom-killer: gfp_mask=0x100cca", {}, "", ""},
  };
  for (const Case& c : cases) {
    // Starting from c.before lets the 12a4 case show that a bad ID clears an ID already held.
    KilledProcess found = c.before;
    FindKilledProcess(c.record, found);
    EXPECT_EQ(found.pid, c.pid) << c.record;
    EXPECT_EQ(found.program, c.program) << c.record;
  }
}

}  // namespace
}  // namespace hb::events
