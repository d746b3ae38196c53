// Time bounds of the writes on a WebSocket connection. None of them can be changed at run time.
#pragma once

#include <chrono>

namespace websocket {

// A data write (a text of the hub's, or the handler's own) that has to wait, for the write lock
// or for the rest of a partly sent frame: how long after its first wait it fails with
// Errc::kWriteTimeout. So a client that stops reading holds the others up for this long at most.
inline constexpr std::chrono::seconds kDataWriteLimit{10};

// A control reply of the reading side (pong, close answer, violation close): how long it waits for
// the write lock before it is dropped, and then how long its own write may take.
inline constexpr std::chrono::seconds kControlLockWait{1};
inline constexpr std::chrono::seconds kControlWriteLimit{1};

}  // namespace websocket
