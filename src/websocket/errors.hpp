// Errors of a WebSocket connection.
//
// Errors in this layer: one family, std::error_code. The failures the connection finds itself are
// the Errc values below (category "websocket"); a failure of the socket is the system's error.
// Reading and writing both report them; a read that ended with the peer's close (kCloseReceived)
// also gives the peer's close code and reason beside the code (connection.hpp, Message).
#pragma once

#include <system_error>

namespace websocket {

enum class Errc {
  kCloseSent = 1,  // "websocket: close sent": a close frame has gone out on the connection
  kWriteTimeout,   // "websocket: write timed out": the write could not complete in its time
  kClosed,         // "websocket: connection closed": the link has been shut down
  kSendLimit,      // "websocket: unsent output over its limit": the peer takes too little
  // Reading only.
  kCloseReceived,  // "websocket: close received": the peer closed, or the link ended (1006)
  kProtocolError,  // "websocket: protocol error": a violation, answered with close 1002
  kReadLimit,      // "websocket: read limit exceeded": a message or frame over the bound
};

const std::error_category& ErrorCategory();
std::error_code make_error_code(Errc e);

}  // namespace websocket

template <>
struct std::is_error_code_enum<websocket::Errc> : std::true_type {};
