// The process lock keeps two instances for the same host ID from running side
// by side, unless a supervisor started the agent (it keeps its own books).
#pragma once

#include "common/error.hpp"

#include <string>

namespace hb::agent {

// True when "__HB_SUPERVISOR" is set to a non-empty value. The first call logs
// the answer at DEBUG.
bool IsSupervisorChild();

// Creates `dir` (0755, with parents) and takes an exclusive lock on the file
// `name` in it (created 0400), kept until the process ends. A directory that
// cannot be created is fatal (status 1). Returns the error of opening or
// locking; EWOULDBLOCK when another process holds the lock.
Error LockProcess(const std::string& dir, const std::string& name);

// An exclusive, non-blocking advisory lock on the whole open file; a
// non-blocking descriptor is switched to blocking mode first.
Error LockFile_NoBlock(int fd);

}  // namespace hb::agent
