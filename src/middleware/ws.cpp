/*
 * Gates a route on two token tests: the Connection value is read first, then the Upgrade header,
 * and a miss on either ends in a bare 426 without running the following handlers.
 */
#include "middleware/ws.hpp"

#include <string_view>

#include "base/ascii.hpp"
#include "websocket/handshake.hpp"

namespace middleware {

namespace {

// The "Connection" value the upgrade test reads.
std::string_view ConnectionValue(const http::Request& request) {
  if (request.close_after) return "close";
  for (const http::HeaderField& field : request.headers) {
    // With close_after unset, headers valued "close" then "Upgrade" yield "Upgrade": the first is
    // stepped over.
    if (ascii::EqualsLower(field.name, "connection") && field.value != "close") return field.value;
  }
  return {};
}

}  // namespace

bool IsUpgradeRequest(const http::Request& request) {
  if (!websocket::HeaderHasToken(ConnectionValue(request), "upgrade")) return false;
  return websocket::HeaderHasToken(request.Header("Upgrade").value_or(std::string_view{}),
                                   "websocket");
}

asio::awaitable<web::Error> WsMiddleware::IsWebscoketUpgrade(web::Ctx& ctx) const {
  if (IsUpgradeRequest(ctx.Request())) co_return co_await ctx.Next();
  ctx.SendStatus(426);
  co_return web::Error{};
}

}  // namespace middleware
