/*
 * Implements Set and String for the value types whose code is not inline. List and choice values
 * validate their text against their own data. Bool, float and duration values delegate the parsing
 * to the strconv functions. Bundle only stores its selection, and Implied expands the selection
 * into name and value pairs when asked.
 */
#include "config/value.hpp"

#include <stdexcept>

namespace hb::config {

hb::Error StringSlice::Set(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    // Empty pieces are dropped: "a,,b," gives ["a", "b"], and "," gives no piece and the "empty
    // list" error.
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  items_ = std::move(pieces);
  if (items_.empty()) return hb::Error("empty list");
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

StringChoose::StringChoose(std::map<std::string, int> choices, std::string def)
    : choices_(std::move(choices)), choice_(std::move(def)) {
  // The default must be one of the keys, so Int() can look the current choice up with at().
  if (!choices_.contains(choice_)) {
    throw std::logic_error("Invalid StringChoose map default option [" + choice_ + "]");
  }
}

hb::Error StringChoose::Set(const std::string& text) {
  if (!choices_.contains(text)) return hb::Error("value not allowed");
  choice_ = text;
  return {};
}

hb::Error Bundle::Set(const std::string& text) {
  if (!choices_.contains(text)) return hb::Error("invalid bundle value " + text);
  // An unknown text returns before this line, so the earlier selection stays.
  selected_ = text;
  return {};
}

std::map<std::string, std::string> Bundle::Implied() const {
  std::map<std::string, std::string> out;
  const auto it = choices_.find(selected_);
  // An empty selection means none was made; nothing is implied.
  if (selected_.empty() || it == choices_.end()) return out;
  for (const std::string& entry : it->second) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // With duplicate names the later entry wins. ["debug", "level=3"] gives debug=true and
      // level=3.
      out[entry] = "true";
    } else {
      // Splitting at the first '=' lets the value itself contain '='.
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return out;
}

// ParseBool writes only on a recognised text, so a failure leaves the variable unchanged.
hb::Error BoolValue::Set(const std::string& text) { return ParseBool(text, *p_); }

hb::Error FloatValue::Set(const std::string& text) {
  double v = 0;
  if (hb::Error err = ParseFloat(text, v)) return err;
  *p_ = v;
  return {};
}

hb::Error DurationValue::Set(const std::string& text) {
  std::chrono::nanoseconds v{0};
  if (hb::Error err = ParseDuration(text, v)) return err;
  *p_ = v;
  return {};
}

}  // namespace hb::config
