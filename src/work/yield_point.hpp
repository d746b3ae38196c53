// A point where a long computation on a background thread lets waiting threads run.
//
// The scheduler may leave a thread that wakes up queued behind a running computation until the
// next timer tick (4 ms at 250 Hz), even when the computation runs at SCHED_IDLE: a wake-up only
// marks the running thread to be switched out when it next enters the kernel. A computation that
// calls this every few tens of microseconds enters it that often, so an I/O thread waking on its
// core waits no longer than that. Costs one system call (well under a microsecond) when nothing
// waits.
#pragma once

namespace work {

void YieldPoint();

}  // namespace work
