// The text tools the collectors use on the kernel's files, under the names
// the collectors know; they live in the agent's text toolkit.
#pragma once

#include "common/text.hpp"

namespace hb::collectors {

using text::FloatError;
using text::Fields;
using text::FirstLine;
using text::IsDecimalInt;
using text::IsSpace;
using text::Lines;
using text::NumError;
using text::ParseFloat;
using text::TrimSpace;

}  // namespace hb::collectors
