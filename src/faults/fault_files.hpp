// Fault files: small JSON files in a directory shared with the service's other
// agents on the host. The directory is writable by others, so every call here
// works on names inside it only, never follows a symbolic link, creates files
// exclusively, and reads only regular files of a bounded size (a FIFO or a
// device named like a fault file must not hang or flood the reader). The calls
// block: run them on a blocking pool.
#pragma once

#include "api/records.hpp"
#include "common/error.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hb::faults {

inline constexpr std::string_view kFaultFileSuffix = ".fault";
// Far above any fault (an event of a few hundred bytes).
inline constexpr std::size_t kMaxFaultFileSize = 64 * 1024;

struct FaultFileEntry {
  std::string name;
  std::chrono::system_clock::time_point modified;
};

// The regular files of dir whose names end in ".fault", by name; anything
// else of that name (directory, link, FIFO, device) is passed over.
std::pair<std::vector<FaultFileEntry>, Error> ListFaultFiles(const std::string& dir);

// The content of a regular file of at most maxSize bytes.
std::pair<std::string, Error> ReadFaultFile(const std::string& dir, const std::string& name,
                                            std::size_t maxSize = kMaxFaultFileSize);

// Writes content to name + ".tmp" (mode 0640, created anew: a leftover of
// that name is unlinked, never followed) and renames it to name.
Error WriteFaultFile(const std::string& dir, const std::string& name, std::string_view content);

// Unlinks name; a directory of that name stays.
Error RemoveFaultFile(const std::string& dir, const std::string& name);

// The event as the fault file holds it: JSON with the keys in the order of
// the record's fields, then a newline.
std::pair<std::string, Error> EncodeFaultFile(const api::Event& e);
std::pair<api::Event, Error> DecodeFaultFile(std::string_view text);

}  // namespace hb::faults
