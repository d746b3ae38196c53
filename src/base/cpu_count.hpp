// The CPUs this process may use.
#pragma once

#include <cstddef>

namespace base {

// The number of CPUs this process may run on (its affinity mask), at least 1.
std::size_t UsableCpuCount();

}  // namespace base
