/*
 * Reads both limits, then sets the soft one to the hard one, which needs no privilege.
 */
#include "base/open_file_limit.hpp"

#include <sys/resource.h>

namespace base {

bool RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace base
