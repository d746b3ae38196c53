// The chat connection handler as a coroutine, for callers that wait for a connection's end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "chat/hub.hpp"
#include "websocket/connection.hpp"

namespace chat {

namespace asio = boost::asio;

// Runs one chat connection (chat/session.hpp) with `hub` until its client goes away: registers
// it, posts every text message to Broadcast, and unregisters it on every path out (also when the
// handler fails unexpectedly: the failure is then reported on standard error and sent to the
// client as one text message {"error":"..."}). `on_text`, when set, sees each text message
// before it is posted; an exception it throws is handled as an unexpected failure. Narrates on
// the console. Runs on the connection's executor; returns with the link still open (the caller
// shuts it down).
asio::awaitable<void> Upgrade(std::shared_ptr<websocket::Connection> connection, Hub& hub,
                              std::function<void(std::string_view)> on_text);

}  // namespace chat
