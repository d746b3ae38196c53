// The process's limit on open files.
#pragma once

namespace base {

// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit, so that the server can
// hold as many connections as the system allows it. Returns false when the limit could not be
// changed; the process then runs with the limit it had.
bool RaiseOpenFileLimit();

}  // namespace base
