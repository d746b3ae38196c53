#include "support/parley_server.hpp"

#include "chat/hub.hpp"
#include "service.hpp"

namespace testing_support {

ParleyServer::ParleyServer(server::ServerOptions options)
    : store_(parley::MakeAccountStore()), app_(std::make_unique<web::App>()) {
  chat::StartHub();
  parley::RegisterRoutes(*app_, *store_);
  server_ = std::make_unique<TestServer>(app_->Handler(), options);
}

// The server goes first: no request may still be running when the table and store go.
ParleyServer::~ParleyServer() { server_.reset(); }

}  // namespace testing_support
