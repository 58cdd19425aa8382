// The usage text for people and the JSON description for programs.
#include <nlohmann/json.hpp>
#include <ostream>

#include "config/config.hpp"
#include "log/format.hpp"

namespace hb::config {

// Writes two tables: each flag with its quoted default and description, then each flag with its
// current value. Hidden flags are left out unless showHidden is set.
void Config::Usage(bool showHidden) {
  ensureOptionSet();
  std::string out = hb::log::Sprintf("%s is %s\n\n", Name, Synopsis);
  VisitAll([&](const Flag& flag) {
    if (!showHidden && isHidden(flag.Name)) return;
    std::string line = hb::log::Sprintf("  -%s=%q", flag.Name, flag.DefValue);
    // Flags of up to 30 characters are padded so the descriptions line up; longer ones put the
    // description on the next line, indented 30 spaces.
    if (line.size() <= 30) {
      line = hb::log::Sprintf("%-30s", line);
    } else {
      line += "\n" + std::string(30, ' ');
    }
    out += line + " " + flag.Usage + "\n";
  });
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  VisitAll([&](const Flag& flag) {
    if (!showHidden && isHidden(flag.Name)) return;
    // Sensitive values are masked even when hidden flags are shown.
    const std::string current = sensitive_.contains(flag.Name) ? "<sensitive>" : flag.Value->String();
    out += hb::log::Sprintf("  -%-27s %q\n", flag.Name, current);
  });
  *Out << out << std::flush;
}

std::string Config::usageJSON(bool withScopes, bool indented) {
  ensureOptionSet();
  using ojson = nlohmann::ordered_json;
  // ordered_json keeps keys in insertion order, so the output lists name, version, synopsis and
  // build version in that order.
  ojson doc = ojson::object();
  doc["name"] = Name;
  doc["version"] = Version.text;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  ojson options = ojson::array();
  VisitAll([&](const Flag& flag) {
    const bool hidden = isHidden(flag.Name);
    // Hidden options appear only in the scoped form, where each option is tagged "hidden" or
    // "public".
    if (hidden && !withScopes) return;
    ojson o = ojson::object();
    o["name"] = flag.Name;
    o["description"] = flag.Usage;
    o["default"] = flag.DefValue;
    if (withScopes) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  });
  doc["options"] = std::move(options);
  // Texts that are not valid UTF-8 get U+FFFD instead of failing the dump.
  return doc.dump(indented ? 2 : -1, ' ', false, ojson::error_handler_t::replace);
}

void Config::UsageJSON(bool withScopes, bool indented) {
  *Out << usageJSON(withScopes, indented) << '\n' << std::flush;
}

// The JSON form of a configuration is its compact, scoped description.
std::string Config::MarshalJSON() { return usageJSON(true, false); }

}  // namespace hb::config
