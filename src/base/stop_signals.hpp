// What the process does on SIGTERM and SIGINT.
#pragma once

#include <functional>

namespace base {

// Blocks SIGTERM and SIGINT in the calling thread and starts a thread that waits for either.
// When one arrives, that thread runs `before_stopping` and then lets the signal take its default
// effect, so the process ends with the same status as if nothing had caught it. Call it once,
// before any other thread starts: threads inherit the blocked set, so only the waiting thread
// ever takes these signals. A signal that is ignored when this is called is left alone.
// `before_stopping` should bound its own time.
void OnStopSignal(std::function<void()> before_stopping);

}  // namespace base
