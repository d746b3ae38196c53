#include "chat/endpoint.hpp"

#include <memory>
#include <utility>

#include "chat/upgrade.hpp"
#include "server/taken_connection.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

namespace chat {
namespace {

asio::awaitable<void> TakeOver(std::unique_ptr<server::TakenConnection> taken) {
  std::shared_ptr<websocket::Connection> connection = websocket::Connection::Make(std::move(taken));
  co_await Upgrade(connection);
  connection->Shutdown();
}

}  // namespace

web::Handler WebSocketEndpoint() {
  return [](web::Ctx& ctx) -> asio::awaitable<web::Error> {
    if (web::Error error = websocket::AnswerHandshake(ctx.Request(), ctx.Response())) {
      co_return error;
    }
    ctx.Response().takeover = &TakeOver;
    co_return web::Error();
  };
}

}  // namespace chat
