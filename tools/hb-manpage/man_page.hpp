// The manual page of hb-os-metrics, written from the agent's own option
// table so that it lists exactly the options and defaults that -help shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hb::config {
class Config;
}  // namespace hb::config

namespace hb::manpage {

// One option as -help lists it.
struct ListedOption {
  std::string name;
  std::string usage;
  std::string defaultText;  // the value's text form when it was declared
};

// The options of the registry that -help lists (hidden ones left out), in
// the order it lists them.
std::vector<ListedOption> VisibleOptions(config::Config& cfg);

// text as roff body text: backslashes and minus signs escaped, and a dot or
// quote at the start of a line kept from reading as a request.
std::string RoffEscape(std::string_view text);

// The entry of one option in the OPTIONS section: its name and quoted
// default in -help's form, then its usage text.
std::string OptionEntry(const ListedOption& option);

// hb-os-metrics(8) for the options declared on cfg.
std::string AgentPage(config::Config& cfg);

}  // namespace hb::manpage
