// An HTTP server running in the test process on 127.0.0.1 and a free port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "http/http_message.hpp"
#include "server/handlers.hpp"
#include "server/server.hpp"

namespace testing_support {

// Starts a server::Server with `handler` and `options` on 127.0.0.1, port 0 (the system picks a
// free one), and runs its accept loop on a background thread. The destructor stops the server
// (closing every connection) and joins the thread. If the port cannot be opened the test fails
// and Port() is 0.
class TestServer {
 public:
  explicit TestServer(server::RequestHandler handler, server::ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
};

}  // namespace testing_support
