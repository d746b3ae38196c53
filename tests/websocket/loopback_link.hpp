// A WebSocket connection handle over a real loopback TCP link, for tests: the server side runs on
// an I/O context with a thread of its own, the peer is a blocking raw client.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "server/taken_connection.hpp"
#include "support/raw_client.hpp"
#include "websocket/connection.hpp"

namespace websocket_test {

namespace asio = boost::asio;

class LoopbackLink {
 public:
  // `leftover` plays the bytes that the HTTP server read past the handshake.
  // With `small_buffers` both ends get small kernel buffers, so that a large frame does not fit.
  explicit LoopbackLink(std::string leftover = {}, bool small_buffers = false) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    peer_ = std::make_unique<testing_support::RawClient>(acceptor.local_endpoint().port());
    auto taken = std::make_unique<server::TakenConnection>(
        server::TakenConnection{asio::ip::tcp::socket(io_), std::move(leftover)});
    acceptor.accept(taken->socket);
    if (small_buffers) {
      int size = 16 * 1024;
      setsockopt(taken->socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(peer_->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    connection_ = websocket::Connection::Make(std::move(taken));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackLink() {
    asio::post(io_, [this] { connection_->Shutdown(); });
    work_.reset();
    thread_.join();
  }

  // Runs `body` on the link's executor and waits for its result.
  template <class Body>
  auto Run(Body body) {
    using Result = typename decltype(body())::value_type;
    std::promise<Result> promise;
    auto future = promise.get_future();
    asio::co_spawn(io_, std::move(body), [&promise](std::exception_ptr e, auto... result) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(result)...);
      }
    });
    return future.get();
  }
  // Starts `body` on the link's executor without waiting.
  template <class Body>
  void Spawn(Body body) {
    asio::co_spawn(io_, std::move(body), asio::detached);
  }

  websocket::Connection& Connection() { return *connection_; }
  const std::shared_ptr<websocket::Connection>& Handle() { return connection_; }
  testing_support::RawClient& Peer() { return *peer_; }
  asio::io_context& Io() { return io_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<testing_support::RawClient> peer_;
  std::shared_ptr<websocket::Connection> connection_;
  std::thread thread_;
};

}  // namespace websocket_test
