// The HTTP application: route groups, route registration, the route walk, and listening.
//
// Routes are registered only while the service starts, from one thread; afterwards the table is
// only read, by any number of connection tasks at once, without a lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.hpp"
#include "server/handlers.hpp"
#include "web/context.hpp"
#include "web/error.hpp"

namespace web {

class App;

// A path prefix; registering on a group registers on the application with the joined path.
class Group {
 public:
  // A group whose prefix is this group's prefix joined with `prefix`. Registers nothing.
  Group MakeGroup(std::string_view prefix) const;
  // GET registers a HEAD entry and a GET entry with the same handlers.
  void Get(std::string_view path, std::vector<Handler> handlers) const;
  void Post(std::string_view path, std::vector<Handler> handlers) const;
  // A middleware entry for all nine methods whose registered path is this group's prefix.
  void Use(std::vector<Handler> handlers) const;
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class App;
  Group(App* app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
  App* app_;
  std::string prefix_;
};

// Joins a prefix and a path as groups, routes and middleware do ("/api" + "auth" = "/api/auth").
std::string JoinPath(std::string_view prefix, std::string_view path);

class RouteTable;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Group MakeGroup(std::string_view prefix);

  // The request handler for the server: the route walk with its error conversion.
  server::RequestHandler Handler() const;
  // Handlers registered so far (a GET registration counts twice: HEAD and GET).
  std::size_t HandlerCount() const;
  const RouteTable& Routes() const { return *routes_; }

  // Listens on ":3000" (all IPv4 interfaces), prints the banner and serves. Returns only with a
  // plain error: "failed to listen: listen tcp4 :3000: ..." or the accept failure's text (no
  // error only if the server was stopped).
  Error Listen(std::string_view address);

 private:
  friend class Group;
  void Add(int method_mask, std::string registered_path, std::vector<web::Handler> handlers,
           bool middleware);
  std::unique_ptr<RouteTable> routes_;
  std::size_t handler_count_ = 0;
};

}  // namespace web
