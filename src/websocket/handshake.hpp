// The server side of the opening handshake (RFC 6455 4.2). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/http_message.hpp"
#include "web/error.hpp"

namespace websocket {

// True when `value`, read as a comma-separated token list from its start, holds `token` (ASCII
// letter case ignored). Each item is optional spaces and tabs, a run of RFC 7230 tchar, optional
// spaces and tabs; an empty run, or anything but "," after an item, ends the reading with false.
bool HeaderHasToken(std::string_view value, std::string_view token);

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key: base64 of the SHA-1 digest of the key
// followed by the protocol's GUID.
std::string AcceptKey(std::string_view key);

// Checks the upgrade request: method exactly "GET", Connection holding "Upgrade", Upgrade holding
// "websocket", Sec-Websocket-Version holding "13", any Origin or none, and a non-empty
// Sec-WebSocket-Key (only the first header of each name is read). On success sets `response` to
// the 101 answer (Upgrade, Connection and Sec-WebSocket-Accept headers; no subprotocol, no
// extension) and returns no error; otherwise leaves `response` alone and returns the status error
// 426 "Upgrade Required".
web::Error AnswerHandshake(const http::Request& request, http::Response& response);

}  // namespace websocket
