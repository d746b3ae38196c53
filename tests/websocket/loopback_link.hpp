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
#include <vector>

#include "server/taken_connection.hpp"
#include "support/raw_client.hpp"
#include "websocket/connection.hpp"

namespace websocket_test {

namespace asio = boost::asio;

// One accepted link on `io`: the server side's connection and the blocking peer.
struct AcceptedLink {
  std::unique_ptr<testing_support::RawClient> peer;
  std::shared_ptr<websocket::Connection> connection;
};
// `leftover` plays the bytes that the HTTP server read past the handshake.
// With `small_buffers` both ends get small kernel buffers, so that a large frame does not fit.
inline AcceptedLink Accept(asio::io_context& io, std::string leftover, bool small_buffers) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  AcceptedLink link;
  link.peer = std::make_unique<testing_support::RawClient>(acceptor.local_endpoint().port());
  auto taken = std::make_unique<server::TakenConnection>(
      server::TakenConnection{asio::ip::tcp::socket(io), std::move(leftover)});
  acceptor.accept(taken->socket);
  if (small_buffers) {
    int size = 16 * 1024;
    setsockopt(taken->socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(link.peer->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  link.connection = websocket::Connection::Make(std::move(taken));
  return link;
}

class LoopbackLink {
 public:
  explicit LoopbackLink(std::string leftover = {}, bool small_buffers = false) {
    AcceptedLink link = Accept(io_, std::move(leftover), small_buffers);
    peer_ = std::move(link.peer);
    connection_ = std::move(link.connection);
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

// Several links whose server sides share one I/O thread; link `small_buffers`, if any, has
// small kernel buffers.
class LinksOnOneThread {
 public:
  explicit LinksOnOneThread(int count, int small_buffers = -1) {
    for (int i = 0; i < count; ++i) links_.push_back(Accept(io_, {}, i == small_buffers));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LinksOnOneThread() {
    asio::post(io_, [this] {
      for (AcceptedLink& link : links_) link.connection->Shutdown();
    });
    work_.reset();
    thread_.join();
  }
  websocket::Connection& Connection(int i) { return *links_[i].connection; }
  testing_support::RawClient& Peer(int i) { return *links_[i].peer; }
  asio::io_context& Io() { return io_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<AcceptedLink> links_;
  std::thread thread_;
};

}  // namespace websocket_test
