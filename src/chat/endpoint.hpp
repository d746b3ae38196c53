// The WebSocket endpoint of the chat room.
#pragma once

#include "web/context.hpp"

namespace chat {

// Answers the opening handshake: on success 101 with the takeover that runs Upgrade on the link
// (and closes the link when Upgrade has returned); otherwise the status error 426 "Upgrade
// Required". Asks for no session.
web::Handler WebSocketEndpoint();

}  // namespace chat
