// Text-to-number conversions of the option values. Options reach the agent
// from files, the environment and the API of a service whose other agents read
// the same texts, so the accepted syntax and the two failure messages are
// fixed: "parse error" for a malformed text, "value out of range" for a
// well-formed number that does not fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hb::config {

inline constexpr const char* kErrParse = "parse error";
inline constexpr const char* kErrRange = "value out of range";

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
hb::Error ParseBool(std::string_view s, bool& out);

// Integers in base 0: decimal, "0x"/"0b"/"0o" prefixes or a leading "0" for
// octal, "_" between digits only together with one of those prefixes.
// bits is the width of the destination (32 or 64).
hb::Error ParseInt(std::string_view s, int bits, std::int64_t& out);
hb::Error ParseUint(std::string_view s, int bits, std::uint64_t& out);

// Decimal and exponent notation (also hexadecimal with a "p" exponent),
// "inf"/"infinity" with an optional sign and "nan", case-insensitive.
hb::Error ParseFloat(std::string_view s, double& out);

// The shortest text that reads back to v, in exponent form when the decimal
// exponent is below -4 or at least 6: "0.1", "12", "1e+06", "1.5e-05".
std::string FormatFloat(double v);

// "300ms", "1h30m", "-1.5h", "0"; units ns, us, µs, ms, s, m, h.
hb::Error ParseDuration(std::string_view s, std::chrono::nanoseconds& out);
// "1h0m0s", "1.5s", "100ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace hb::config
