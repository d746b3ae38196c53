// The full Parley route table served in the test process on 127.0.0.1 and a free port.
#pragma once

#include <cstdint>
#include <memory>

#include "repository/repository.hpp"
#include "server/server.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"

namespace testing_support {

// Builds the service's account store and route table exactly as the service does (the hub is
// started once per test process) and serves them on a background thread. The destructor stops
// the server and closes every connection.
class ParleyServer {
 public:
  explicit ParleyServer(server::ServerOptions options = {});
  ~ParleyServer();
  ParleyServer(const ParleyServer&) = delete;
  ParleyServer& operator=(const ParleyServer&) = delete;

  std::uint16_t Port() const { return server_->Port(); }
  web::App& App() { return *app_; }
  repository::AuthRepository& Store() { return *store_; }

 private:
  std::unique_ptr<repository::AuthRepository> store_;
  std::unique_ptr<web::App> app_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace testing_support
