// Errors of a WebSocket connection: the fixed write errors as std::error_code values, and the
// read error that a message read reports.
#pragma once

#include <string>
#include <system_error>

namespace websocket {

enum class Errc {
  kCloseSent = 1,  // "websocket: close sent": a close frame has gone out on the connection
  kWriteTimeout,   // "websocket: write timed out": the write could not complete in its time
  kClosed,         // "websocket: connection closed": the link has been shut down
  kSendLimit,      // "websocket: unsent output over its limit": the peer takes too little
};

const std::error_category& ErrorCategory();
std::error_code make_error_code(Errc e);

// The error of a failed read. A close error carries the peer's close code and reason (or 1006
// "unexpected EOF" when the link ended without a close frame); any other error only a text.
struct ReadError {
  enum class Kind { kNone, kClose, kOther };
  Kind kind = Kind::kNone;
  int close_code = 0;        // kClose
  std::string close_reason;  // kClose
  std::string text;          // kClose: the close error's text (CloseErrorText); kOther: the failure

  static ReadError Close(int code, std::string reason);
  static ReadError Other(std::string text);

  explicit operator bool() const { return kind != Kind::kNone; }
  bool IsClose() const { return kind == Kind::kClose; }
};

}  // namespace websocket

template <>
struct std::is_error_code_enum<websocket::Errc> : std::true_type {};
