// Option values as they come from the command line, the environment, the
// configuration file or the API: integers of every width, floats, booleans,
// durations, lists and choices.
#include "config/strconv.hpp"
#include "config/value.hpp"
#include "fuzz_target.hpp"

#include <chrono>

HB_FUZZ_TARGET(option_values) {
  const std::string text(hb::fuzz::Text(data, size));
  for (int bits : {8, 16, 32, 64}) {
    std::int64_t i = 0;
    hb::config::ParseInt(text, bits, i);
    std::uint64_t u = 0;
    hb::config::ParseUint(text, bits, u);
  }
  double f = 0;
  hb::config::ParseFloat(text, f);
  bool b = false;
  hb::config::ParseBool(text, b);
  std::chrono::nanoseconds d{};
  hb::config::ParseDuration(text, d);
  hb::config::StringSlice list;
  list.Set(text);
  (void)list.String();
  hb::config::StringChoose choice({{"auto", 0}, {"true", 1}, {"false", 2}}, "auto");
  choice.Set(text);
  return 0;
}
