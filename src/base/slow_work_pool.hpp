// The process's pool for slow work done on behalf of one request (decoding a large body, parsing
// a large form), so that it never holds up the other connections of an I/O thread.
#pragma once

#include "base/worker_pool.hpp"

namespace base {

// Made on first use, one thread per usable CPU at SCHED_IDLE (WorkerPool::Priority::kIdle: an
// I/O thread that wakes takes the core at once), and never freed, since work may still be on it
// at exit. Any thread may call it.
WorkerPool& SlowWorkPool();

}  // namespace base
