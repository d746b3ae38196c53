#include "chat/endpoint.hpp"

#include <memory>
#include <utility>

#include "chat/session.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

namespace chat {
namespace {

// The chat handler with the process hub; the session shuts the link down when it lets go of it
// (also when it is destroyed unfinished), and keeps the connection counted until then.
void TakeOver(std::unique_ptr<websocket::TakenConnection> taken, websocket::TakeoverCount count) {
  Session::Options options;
  options.shutdown_at_end = true;
  options.count = std::move(count);
  Session::Start(websocket::Connection::Make(std::move(taken)), ProcessHub(), std::move(options));
}

asio::awaitable<web::Error> AnswerUpgrade(web::Ctx& ctx) {
  if (web::Error error = websocket::AnswerHandshake(ctx.Request(), ctx.Response())) {
    co_return error;
  }
  ctx.Response().takeover = websocket::MakeStartedTakeover(&TakeOver);
  co_return web::Error();
}

}  // namespace

web::Handler WebSocketEndpoint() { return &AnswerUpgrade; }

}  // namespace chat
