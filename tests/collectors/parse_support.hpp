// What the parser tests of the collectors share: reading a fixture under
// tests/fixtures/proc and comparing whole samples.
#pragma once

#include "telemetry/sample.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace hb::collectors {

inline std::string fixture(const std::string& rel) {
  std::ifstream in(std::string(HB_FIXTURES_DIR) + "/proc/" + rel);
  EXPECT_TRUE(in) << rel;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Name -> (value, type), for comparing whole samples.
inline std::map<std::string, std::pair<double, char>> points(const Sample& s) {
  std::map<std::string, std::pair<double, char>> m;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(name, sp.Name);
    m[name] = {sp.Value, static_cast<char>(sp.Type)};
  }
  return m;
}

inline constexpr char D = 'd';
inline constexpr char G = 'g';

}  // namespace hb::collectors
