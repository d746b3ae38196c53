// Close frames: the codes a peer may send, the payload we send, and the text of a close error.
#pragma once

#include <string>
#include <string_view>

namespace websocket {

// True for the codes a peer may put in a close frame: 1000-1003, 1007-1013 and 3000-4999
// (RFC 6455 7.4.1 and 7.4.2; 1004, 1005, 1006 and 1015 must never be sent).
bool IsValidReceivedCloseCode(int code);

// The payload of a close frame we send: the code in two big-endian bytes followed by `reason`,
// cut so that the payload holds at most 125 bytes. For 1005 (no status) the payload is empty.
std::string ClosePayload(int code, std::string_view reason);

// The text of a close error: "websocket: close " and the code, then " (name)" when the code has
// a name, then ": " and the reason when the reason is not empty.
std::string CloseErrorText(int code, std::string_view reason);

}  // namespace websocket
