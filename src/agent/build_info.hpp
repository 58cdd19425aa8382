// Facts fixed when the program is built.
#pragma once

namespace hb::agent {

// One line: build time, tool chain and platform, source revision.
extern const char* const kBuildVersion;
// The usage terms of the program and the licences of the components in it.
extern const char* const kLicense;

}  // namespace hb::agent
