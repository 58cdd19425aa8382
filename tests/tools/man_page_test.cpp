// hb-os-metrics(8) against the agent's own option table and -help.
#include "hb-manpage/man_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/options.hpp"
#include "config/config.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace hb::manpage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The agent's registry, declared as the agent declares it.
class AgentTable : public ::testing::Test {
 protected:
  AgentTable() { agent::DeclareOptions(cfg, settings); }

  // The "-name=\"default\"" heads of -help's option list (hidden ones
  // included when asked), read from its text.
  std::vector<std::pair<std::string, std::string>> HelpHeads(bool showHidden) {
    // Points the registry's usage text at a local stream so that the -help text can be parsed here
    // rather than printed.
    std::ostringstream out;
    cfg.Out = &out;
    cfg.Usage(showHidden);
    std::vector<std::pair<std::string, std::string>> heads;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      // Lines after the option list can also begin with spaces and a dash, so the scan must stop
      // at this header and not only skip lines.
      if (line.starts_with("  Flag ")) break;  // the table of current values follows
      if (!line.starts_with("  -")) continue;
      const std::size_t eq = line.find("=\"");
      const std::size_t close = line.rfind('"');
      // This skips lines that have no `="` or no closing quote after it, so an option shown
      // without a quoted default produces no head.
      if (eq == std::string::npos || close <= eq + 1) continue;
      // The name starts after the two spaces and the dash, and the default keeps both quotes. For
      // example, `  -max-processes="4"` gives eq 16 and close 19, so the name is "max-processes"
      // and the default is "\"4\"".
      heads.emplace_back(line.substr(3, eq - 3), line.substr(eq + 1, close - eq));
    }
    return heads;
  }

  // The OPTIONS entry head for a name and a quoted default, as roff.
  static std::string EntryHead(const std::string& name, const std::string& quotedDefault) {
    // The head is escaped the same way the page escapes it, so a match means the page shows both
    // the name and its default exactly as -help does.
    return "\n.TP\n\\fB" + RoffEscape("-" + name) + "\\fR=\\fI" + RoffEscape(quotedDefault) + "\\fR\n";
  }

  config::Config cfg;
  agent::Settings settings;
};

TEST_F(AgentTable, ListsEveryOptionOfHelpWithItsDefault) {
  const auto heads = HelpHeads(false);
  // Requiring more than 20 heads keeps the tests from passing on an empty parse, for example if
  // -help's layout changes.
  ASSERT_GT(heads.size(), 20u) << "-help's option list was not read";
  const std::string page = AgentPage(cfg);
  for (const auto& [name, quotedDefault] : heads) {
    EXPECT_THAT(page, HasSubstr(EntryHead(name, quotedDefault))) << name;
  }
}

TEST_F(AgentTable, LeavesOutTheOptionsHelpHides) {
  const auto visible = HelpHeads(false);
  const auto all = HelpHeads(true);
  // If no option were hidden, the loop below would check nothing.
  ASSERT_GT(all.size(), visible.size());
  const std::string page = AgentPage(cfg);
  for (const auto& head : all) {
    if (std::find(visible.begin(), visible.end(), head) != visible.end()) continue;
    EXPECT_THAT(page, Not(HasSubstr(EntryHead(head.first, head.second)))) << head.first;
  }
  // Exactly the listed options have entries of this form.
  std::size_t entries = 0;
  // RoffEscape turns the leading dash into `\-`, so this pattern matches only option entries and
  // not the exit-status entries.
  for (std::size_t at = page.find("\n.TP\n\\fB\\-"); at != std::string::npos;
       at = page.find("\n.TP\n\\fB\\-", at + 1)) {
    ++entries;
  }
  // Together with the checks above, an equal count rules out extra entries and entries for hidden
  // options.
  EXPECT_EQ(entries, visible.size());
}

TEST_F(AgentTable, FollowsDefaultsChangedInTheTable) {
  // The page is written from the declared defaults, not from a copy of them.
  settings.logDir = "/srv/hb-logs/";
  settings.maxProcesses = 7;
  // The fixture's cfg was declared from the old settings, so the changed values need a fresh
  // registry.
  config::Config changed;
  agent::DeclareOptions(changed, settings);
  const std::string page = AgentPage(changed);
  EXPECT_THAT(page, HasSubstr(EntryHead("max-processes", "\"7\"")));
  // The log file's path is expected to follow the changed log directory.
  EXPECT_THAT(page, HasSubstr(RoffEscape("/srv/hb-logs/hb-os-metrics.log")));
  EXPECT_THAT(page, Not(HasSubstr(RoffEscape("/var/log/harbinet/hb-os-metrics.log"))));
}

TEST_F(AgentTable, HasTheSectionsAnAdministratorLooksFor) {
  const std::string page = AgentPage(cfg);
  const std::vector<std::string> wanted = {
      ".TH hb\\-os\\-metrics 8 ",
      "\n.SH NAME\nhb\\-os\\-metrics \\- Harbinet's operating system monitoring agent\n",
      "\n.SH SYNOPSIS\n",
      "\n.SH OPTIONS\n",
      "\n.SH ENVIRONMENT\n",
      "\\fBHB_API_TOKEN\\fR",
      "\\fB__HB_SUPERVISOR\\fR",
      "\n.SH FILES\n",
      "\\fI/etc/harbinet/hb\\-os\\-metrics.conf\\fR",
      "\\fI/etc/harbinet/global.conf\\fR",
      "\\fI/var/lock/harbinet/hb\\-os\\-metrics_HOSTID\\fR",
      "\n.SH SIGNALS\n",
      "5.5 seconds",
      "\n.SH EXIT STATUS\n",
      "\n.SH SEE ALSO\n\\fBhb\\-sink\\fR(1), \\fBhb\\-api\\-standin\\fR(1)",
  };
  for (const std::string& text : wanted) EXPECT_THAT(page, HasSubstr(text)) << text;
  // Each exit status is an unescaped bold tag, which is separate from the option entries counted
  // earlier.
  for (const char* status : {"0", "1", "2", "3", "4", "5", "7", "125"}) {
    EXPECT_THAT(page, HasSubstr(std::string("\n.TP\n\\fB") + status + "\\fR\n")) << "exit status " << status;
  }
}

TEST(RoffEscape, KeepsTextFromReadingAsRoff) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain words", "plain words"},
      {"-host-id", "\\-host\\-id"},
      {"C:\\dir", "C:\\edir"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'starts with a quote", "\\&'starts with a quote"},
      {"line\n.next", "line\n\\&.next"},
      {"in the.middle 'here'", "in the.middle 'here'"},
      {"", ""},
  };
  for (const auto& [text, roff] : cases) EXPECT_EQ(RoffEscape(text), roff) << text;
}

TEST_F(AgentTable, FormatsWithoutGroffWarnings) {
  // The test is skipped rather than failed when groff is missing.
  if (!std::filesystem::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  testing::TempDir dir("hb-man");
  const std::string file = dir.File("hb-os-metrics.8");
  std::ofstream(file) << AgentPage(cfg);
  // `-ww` enables every warning and `-z` discards the formatted output, so only diagnostics reach
  // stderr.
  testing::ChildProcess groff("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", file});
  EXPECT_EQ(groff.Wait(), 0);
  EXPECT_EQ(groff.Stderr(), "");
}

}  // namespace
}  // namespace hb::manpage
