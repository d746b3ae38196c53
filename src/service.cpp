#include "service.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "auth/memory.hpp"
#include "auth/redis_store.hpp"
#include "base/stop_signals.hpp"
#include "chat/endpoint.hpp"
#include "chat/hub.hpp"
#include "chat/room_channel.hpp"
#include "middleware/auth.hpp"
#include "middleware/ws.hpp"
#include "redis/link.hpp"
#include "redis/url.hpp"
#include "router/auth.hpp"
#include "router/websocket.hpp"
#include "web/fatal.hpp"
#include "websocket/frame.hpp"
#include "work/worker_pool.hpp"

namespace parley {
namespace {

// How long a stopping service waits for its WebSocket clients to answer the close frame.
constexpr std::chrono::milliseconds kGoingAwayBound{500};

work::WorkerPool& HashingPool() {
  // The hashing pool, like the store, is never freed: a login may still be on it at exit. Its
  // threads take a core only while no I/O thread wants it, so a storm of logins does not delay
  // the requests that need no hash.
  static work::WorkerPool& pool = *new work::WorkerPool(0, work::WorkerPool::Priority::kIdle);
  return pool;
}

}  // namespace

void RegisterRoutes(web::App& app, repository::AuthRepository& store) {
  web::Group api = app.MakeGroup("/api");
  web::Group auth_group = api.MakeGroup("auth");
  (void)router::NewAuthRouter(store, middleware::AuthMiddleware{store}, auth_group);
  web::Group web_group = api.MakeGroup("web");
  (void)router::NewWebSocketRouter(web_group);  // chat page
  api.Use({web::Bind(middleware::WsMiddleware{},
                     &middleware::WsMiddleware::IsWebscoketUpgrade)});  // upgrade gate
  api.Get("/web/ws", {chat::WebSocketEndpoint()});                      // chat endpoint
}

std::unique_ptr<repository::AuthRepository> MakeAccountStore() {
  return auth::NewMemoryStore(HashingPool());
}

redis::Link* OpenSharedLink() {
  const char* url = std::getenv(kRedisUrlVariable);
  if (url == nullptr || *url == '\0') return nullptr;
  std::optional<redis::Address> address = redis::ParseUrl(url);
  if (!address) {
    web::Fatal(
        "PARLEY_REDIS_URL is malformed: expected redis://HOST:PORT, redis://:PASSWORD@HOST:PORT "
        "or unix:///path/to/redis.sock");
  }
  return new redis::Link(std::move(*address));  // lives as long as the process
}

void RunService() {
  // First, before any thread starts (see OnStopSignal). Clients of a stopping service are told
  // it is going away, so that they reconnect at once rather than wait for a dead link.
  base::OnStopSignal(
      [] { (void)chat::ProcessHub().CloseAll(websocket::kCloseGoingAway, kGoingAwayBound); });
  // Everything made here lives until the process ends; nothing is freed.
  redis::Link* link = OpenSharedLink();
  std::unique_ptr<repository::AuthRepository> store =
      link ? auth::NewRedisStore(*link, HashingPool()) : MakeAccountStore();
  if (link) chat::ProcessHub().UseRelay(*new chat::RoomChannel(*link, chat::ProcessHub()));
  chat::StartHub();
  web::App app;
  RegisterRoutes(app, *store);
  const web::Error error = app.Listen(":3000");
  web::Fatal(error.Text());
}

}  // namespace parley
