// The upgrade gate in front of the WebSocket endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/http_message.hpp"
#include "web/context.hpp"
#include "web/error.hpp"

namespace middleware {

namespace asio = boost::asio;

// True when `request` asks for a WebSocket upgrade: its "Connection" value holds the token
// "Upgrade" and its first "Upgrade" header holds the token "websocket" (token lists read by
// websocket::HeaderHasToken, the rule the handshake uses too). The "Connection" value read is that
// of the first "Connection" header whose value is not exactly "close"; a request whose connection
// closes after its answer (Request::close_after) reads as "close" and never passes. Method and path
// are not looked at. Pure; any thread.
bool IsUpgradeRequest(const http::Request& request);

// Holds nothing; one value serves every connection at once. Its handler is a coroutine that
// keeps `this`: the value must outlive each call's coroutine, as the copy bound into the route
// table does.
struct WsMiddleware {
  // The gate: a request that passes IsUpgradeRequest is handed on (ctx.Next()) and gets whatever
  // the following routes answer; any other request gets the status-only 426. Prints nothing.
  asio::awaitable<web::Error> IsWebscoketUpgrade(web::Ctx& ctx) const;
};

}  // namespace middleware
