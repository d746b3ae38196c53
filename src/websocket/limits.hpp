// Bounds of the writes on a WebSocket connection. None of them can be changed at run time.
#pragma once

#include <chrono>
#include <cstddef>

namespace websocket {

// A connection's unsent output (what its socket has not taken yet, waiting in its send queue):
// past either bound its writing fails, with Errc::kSendLimit or Errc::kWriteTimeout, and the hub
// drops it. So a client that stops reading costs at most this much memory, and holds nobody up.
inline constexpr std::size_t kMaxUnsentBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kMaxUnsentTime{10};

// A control reply of the reading side (pong, close answer, violation close): how long it waits for
// the frames queued before it; if it has not begun to go out by then it is dropped, and then how
// long its own write may take.
inline constexpr std::chrono::seconds kControlLockWait{1};
inline constexpr std::chrono::seconds kControlWriteLimit{1};

}  // namespace websocket
