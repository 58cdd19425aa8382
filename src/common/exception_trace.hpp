// Stack traces of thrown exceptions, captured where they were thrown.
//
// A trace taken in a catch block shows only the catcher, so every throw in the
// process (the program's own, the standard library's, Boost's) is intercepted
// and its raw frames are kept for a short while, keyed by the exception
// object. Symbolising happens only when a trace is asked for.
#pragma once

#include <exception>
#include <string>

namespace hb::common {

// The symbolised stack trace of the place that threw `e`, or "" when it is no
// longer known (traces of the most recent throws are kept).
std::string ThrowTrace(const std::exception_ptr& e);

// The failure value as text: what() for standard exceptions, else the type.
std::string DescribeException(const std::exception_ptr& e);

// The stack trace of the calling point, symbolised.
std::string CurrentStackTrace();

}  // namespace hb::common
