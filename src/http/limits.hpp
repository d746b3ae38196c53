// Fixed limits of the HTTP server. None of them can be changed at run time.
#pragma once

#include <cstddef>

namespace http {

// Bytes of a request head: request line, header lines and the empty line that ends them.
// It is also the size of each connection's read buffer.
inline constexpr std::size_t kMaxHeadBytes = 4096;

// Bytes of a request body, declared or chunked; also the bound on a decoded (uncompressed) body
// and on an incoming WebSocket message.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

// Bytes that undoing a body's content codings may produce, summed over all of its codings: bounds
// the work one request can cause, whatever number of codings its head lists.
inline constexpr std::size_t kMaxDecodedBytesAllCodings = 4 * kMaxBodyBytes;

// Connections served at once; a connection handed over to a WebSocket task no longer counts.
inline constexpr std::size_t kMaxConnections = 262'144;

// TCP keep-alive: seconds of silence before the first probe, seconds between probes, probes.
inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 15;
inline constexpr int kKeepAliveProbes = 9;

// Connections the kernel may hold completed but not yet accepted; it caps the number at
// net.core.somaxconn.
inline constexpr int kListenBacklog = 65535;

}  // namespace http
