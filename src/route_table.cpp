#include "route_table.hpp"

#include <mutex>
#include <string>

#include "chat/endpoint.hpp"
#include "chat/hub.hpp"
#include "middleware/ws.hpp"
#include "router/websocket.hpp"
#include "web/fatal.hpp"

namespace parley {
namespace {

namespace asio = boost::asio;

// ---- Stand-ins until the real handlers are wired in; each owner replaces its own lines. ----

asio::awaitable<web::Error> AnswerNotImplemented(web::Ctx& ctx) {
  ctx.SendStatus(501);
  co_return web::Error();
}

// Stand-in store: every operation fails.
class UnavailableStore final : public repository::AuthRepository {
 public:
  asio::awaitable<repository::RegisterResult> Register(web::Ctx&,
                                                       const repository::RegisterParams&) override {
    co_return repository::RegisterResult{false, web::Error::Status(501, "Not Implemented")};
  }
  asio::awaitable<repository::LoginResult> Login(web::Ctx&,
                                                 const repository::LoginParams&) override {
    co_return repository::LoginResult{{}, web::Error::Status(501, "Not Implemented")};
  }
  asio::awaitable<repository::UserResult> GetUserByToken(web::Ctx&,
                                                         const repository::SessionToken&) override {
    co_return repository::UserResult{{}, web::Error::Status(501, "Not Implemented")};
  }
};

// Account routes: POST "/login", POST "/register", GET "/username" with two handlers.
void AccountRoutesStandIn(repository::AuthRepository&, const web::Group& group) {
  group.Post("/login", {AnswerNotImplemented});
  group.Post("/register", {AnswerNotImplemented});
  group.Get("/username", {[](web::Ctx& ctx) { return ctx.Next(); }, AnswerNotImplemented});
}

// ---- End of stand-ins. ----

}  // namespace

void RegisterRoutes(web::App& app, repository::AuthRepository& store) {
  web::Group api = app.MakeGroup("/api");
  web::Group auth_group = api.MakeGroup("auth");
  AccountRoutesStandIn(store, auth_group);  // account routes
  web::Group web_group = api.MakeGroup("web");
  (void)router::NewWebSocketRouter(web_group);  // chat page
  static const middleware::WsMiddleware ws_gate;  // lives for the process
  api.Use({[](web::Ctx& ctx) { return ws_gate.IsWebscoketUpgrade(ctx); }});  // upgrade gate
  api.Get("/web/ws", {chat::WebSocketEndpoint()});  // chat endpoint
}

std::unique_ptr<repository::AuthRepository> MakeAccountStore() {
  return std::make_unique<UnavailableStore>();  // account store
}

void StartHub() { chat::StartHub(); }  // hub start

void RunService() {
  // Everything made here lives until the process ends; nothing is freed.
  std::unique_ptr<repository::AuthRepository> store = MakeAccountStore();
  StartHub();
  web::App app;
  RegisterRoutes(app, *store);
  std::string error = app.Listen(":3000");
  web::Fatal(error);
}

}  // namespace parley
