// The entry module: the start-up sequence and the route table.
#pragma once

#include <memory>

#include "repository/repository.hpp"
#include "web/app.hpp"

namespace parley {

// Registers the service's routes on `app`, in this order: on "/api/auth" POST "/login",
// POST "/register", GET "/username" (session gate, then name); on "/api/web" GET "/" (the chat
// page); the upgrade gate as middleware on "/api"; GET "/web/ws" (the chat endpoint) on "/api".
// 11 handlers in all. `store` must outlive `app`.
void RegisterRoutes(web::App& app, repository::AuthRepository& store);

// A new, empty account store, with whatever it needs to run; lives as long as the process.
std::unique_ptr<repository::AuthRepository> MakeAccountStore();

// Runs the service: on SIGTERM or SIGINT the hub sends every WebSocket client a close frame with
// code 1001 (going away) and the process then ends by the signal within about half a second;
// creates the store, starts the hub, registers the route table, listens on
// port 3000 and serves. Does not return: when listening or accepting fails it writes the fatal
// line and ends the process with exit status 1.
[[noreturn]] void RunService();

}  // namespace parley
