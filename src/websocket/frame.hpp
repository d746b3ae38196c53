// Wire constants of the WebSocket protocol (RFC 6455) as this service uses them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/limits.hpp"

namespace websocket {

// Frame opcodes (RFC 6455 5.2); also the message types handed to readers (1 and 2).
inline constexpr std::uint8_t kOpContinuation = 0;
inline constexpr std::uint8_t kOpText = 1;
inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPing = 9;
inline constexpr std::uint8_t kOpPong = 10;

// Close codes this service sends or treats specially (RFC 6455 7.4.1).
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseMessageTooBig = 1009;

// Bytes of a control frame's payload (RFC 6455 5.5).
inline constexpr std::size_t kMaxControlPayload = 125;
// Bytes of a frame header: 2, a 64-bit length, a 4-byte mask key.
inline constexpr std::size_t kMaxFrameHeader = 14;
// Bytes of one incoming message, all fragments joined; a larger one is refused with close 1009.
inline constexpr std::size_t kMaxMessageBytes = http::kMaxBodyBytes;

}  // namespace websocket
