// The coroutines the server runs for the layers above it: the request handler, and the takeover
// that becomes the owner of a connection after an upgrade answer. Here rather than beside the
// request and response types, so that the protocol cores never need Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "http/http_message.hpp"

namespace server {

struct TakenConnection;  // server/taken_connection.hpp: the socket and the bytes read past

// Serves one request: fills `response` from `request`. Runs on the connection's task.
using RequestHandler = std::function<boost::asio::awaitable<void>(http::Request&, http::Response&)>;

// Takes over a connection after its response went out; runs on a task of its own. When the
// coroutine `run` returns has ended, the connection is closed.
struct Takeover {
  std::function<boost::asio::awaitable<void>(std::unique_ptr<TakenConnection>)> run;
};

// A takeover for http::Response::takeover.
inline std::shared_ptr<const Takeover> MakeTakeover(decltype(Takeover::run) run) {
  return std::make_shared<const Takeover>(Takeover{std::move(run)});
}

}  // namespace server
