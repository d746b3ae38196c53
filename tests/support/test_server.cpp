#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace testing_support {

TestServer::TestServer(http::RequestHandler handler, server::ServerOptions options) {
  server::ListenResult listening = server::ListenTcp4("127.0.0.1", 0, "127.0.0.1:0");
  if (!listening.error.empty()) {
    ADD_FAILURE() << listening.error;
    return;
  }
  port_ = server::BoundPort(listening.fd);
  server_ = std::make_unique<server::Server>(listening.fd, std::move(handler), options);
  thread_ = std::thread([this] {
    std::string error = server_->Run();
    if (!error.empty()) ADD_FAILURE() << "server stopped: " << error;
  });
}

TestServer::~TestServer() {
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace testing_support
