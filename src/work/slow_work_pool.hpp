// The process's pool for slow work done on behalf of one request (decoding a large body, parsing
// a large form), so that it never holds up the other connections of an I/O thread.
#pragma once

#include <cstddef>

#include "work/worker_pool.hpp"

namespace work {

// Work on a request body up to this size is done at once on the I/O thread. The slowest body
// form decodes at about 80 MB/s (XML or JSON of many small values): 16 KiB takes about 0.2 ms
// there. Handing work to a pool thread and back costs about 30 us of latency and two thread
// wake-ups, more than decoding a typical body of a few hundred bytes (1 to 3 us).
inline constexpr std::size_t kInlineWorkBytes = 16 * 1024;

// Made on first use, one thread per usable CPU at SCHED_IDLE (WorkerPool::Priority::kIdle: an
// I/O thread that wakes takes the core at once), and never freed, since work may still be on it
// at exit. Any thread may call it.
WorkerPool& SlowWorkPool();

}  // namespace work
