#include "chat/endpoint.hpp"

#include <memory>
#include <utility>

#include "chat/upgrade.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

namespace chat {
namespace {

// Closes the link when the handler has ended, also when its frame is destroyed unfinished.
struct ShutdownAtEnd {
  std::shared_ptr<websocket::Connection> connection;
  ~ShutdownAtEnd() { connection->Shutdown(); }
};

asio::awaitable<void> TakeOver(std::unique_ptr<websocket::TakenConnection> taken) {
  ShutdownAtEnd link{websocket::Connection::Make(std::move(taken))};
  co_await Upgrade(link.connection);
}

asio::awaitable<web::Error> AnswerUpgrade(web::Ctx& ctx) {
  if (web::Error error = websocket::AnswerHandshake(ctx.Request(), ctx.Response())) {
    co_return error;
  }
  ctx.Response().takeover = websocket::MakeTakeover(&TakeOver);
  co_return web::Error();
}

}  // namespace

web::Handler WebSocketEndpoint() { return &AnswerUpgrade; }

}  // namespace chat
