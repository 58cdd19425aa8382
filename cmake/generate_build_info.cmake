# Run at every build (cmake -P): writes build_info.cpp with the build
# description and the licence text, touching it only when the content changed.
# Inputs: OUT, LICENSE, SOURCE_DIR, COMPILER, SYSTEM, PROCESSOR.
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
endif()
execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT dirty STREQUAL "")
  string(APPEND revision "-dirty")
endif()
string(TOLOWER "${SYSTEM}" system)
set(build_version "built ${built} with ${COMPILER} for ${system}/${PROCESSOR} from revision ${revision}")

file(READ "${LICENSE}" license)
set(content "// Generated at build time; do not edit.\n#include \"agent/build_info.hpp\"\n\nnamespace hb::agent {\n\nconst char* const kBuildVersion = R\"hbbv(${build_version})hbbv\";\n\nconst char* const kLicense = R\"hblicense(${license})hblicense\";\n\n}  // namespace hb::agent\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
