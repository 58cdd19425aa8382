// Reading one configuration file: a JSON object whose member names are option
// names, with every value turned into the text an option is set from.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace hb::config {

// Files larger than this are refused: a configuration has no business being
// this big, and reading it whole must not exhaust memory.
inline constexpr std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;
// Deeper nesting is refused; no option value needs more than a level or two.
inline constexpr int kMaxConfigFileDepth = 256;

// The settings of the file, or nullopt when the file is skipped: it cannot be
// opened and mustOpen is false, or it cannot be read (a directory, say).
std::pair<std::optional<std::map<std::string, std::string>>, hb::Error> ReadConfigFile(const std::string& path,
                                                                                      bool mustOpen);

// Decodes a configuration document; errors are the JSON reader's.
std::pair<std::map<std::string, std::string>, hb::Error> DecodeConfig(const std::string& text);

}  // namespace hb::config
