// The configuration file (a JSON object of option names and values).
#include "config/config_file.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(config_file) {
  hb::config::DecodeConfig(std::string(hb::fuzz::Text(data, size)));
  return 0;
}
