// Metric-name scrubbers: make names taken from outside (devices, interfaces,
// programs) safe to put into dotted metric names.
#pragma once

#include <string>
#include <string_view>

namespace hb {

// Keeps a-z, 0-9, "." and "?", lower-cases A-Z, and turns every run of other
// bytes (including "_" and each byte of a multi-byte character) into one "_";
// the result never starts with "_". "Foo  Bar/Baz" -> "foo_bar_baz".
std::string ScrubMetricName(std::string_view name);

// As ScrubMetricName, but "." is replaced too, so the part stays one
// component of a dotted name: "sda.1" -> "sda_1".
std::string ScrubMetricNameComponent(std::string_view part);

}  // namespace hb
