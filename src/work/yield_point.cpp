/*
 * Gives up the core through sched_yield and ignores the result.
 */
#include "work/yield_point.hpp"

#include <sched.h>

namespace work {

void YieldPoint() { (void)::sched_yield(); }

}  // namespace work
