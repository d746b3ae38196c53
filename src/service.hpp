// The entry module: the start-up sequence and the route table.
#pragma once

#include <memory>

#include "redis/link.hpp"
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

// The variable that names a shared Redis server; unset (or empty), the process keeps everything
// in its own memory.
inline constexpr char kRedisUrlVariable[] = "PARLEY_REDIS_URL";

// The link to the Redis server that PARLEY_REDIS_URL names, made once and never freed; null when
// the variable is unset or empty. A malformed value ends the process with one line on standard
// error and exit status 1. An unreachable server does not: the link keeps trying.
redis::Link* OpenSharedLink();

// Runs the service: on SIGTERM or SIGINT the hub sends every WebSocket client a close frame with
// code 1001 (going away) and the process then ends by the signal within about half a second;
// creates the store (in Redis, and the room relayed through it, when PARLEY_REDIS_URL names a
// server), starts the hub, registers the route table, listens on
// port 3000 and serves. Does not return: when listening or accepting fails it writes the fatal
// line and ends the process with exit status 1.
[[noreturn]] void RunService();

}  // namespace parley
