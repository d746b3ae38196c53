/*
 * Opens a listening socket on a port the system picks and runs the server's blocking loop on a
 * thread of its own until the destructor stops it.
 */
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "server/listen_socket.hpp"

namespace testing_support {

TestServer::TestServer(server::RequestHandler handler, server::ServerOptions options) {
  server::ListenResult listening = server::ListenTcp4("127.0.0.1", 0, "127.0.0.1:0");
  if (listening.error) {
    ADD_FAILURE() << listening.error.Text();
    return;
  }
  // Asked before the socket is moved into the server below.
  port_ = server::BoundPort(listening.socket.Get());
  server_ =
      std::make_unique<server::Server>(std::move(listening.socket), std::move(handler), options);
  thread_ = std::thread([this] {
    const server::NetError error = server_->Run();
    if (error) ADD_FAILURE() << "server stopped: " << error.Text();
  });
}

TestServer::~TestServer() {
  // `server_` is null when listening failed. Stop must come before the join, which waits for Run
  // to return, and the server must outlive the thread.
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace testing_support
