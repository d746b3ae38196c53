// The route table and the route walk.
//
// Each of the nine methods has its own list of entries in registration order; a middleware entry
// sits in all nine lists at its place in that order. The table is filled only while the service
// starts, from one thread; afterwards it is only read, by any number of connection tasks at once,
// without a lock.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.hpp"
#include "web/context.hpp"
#include "web/error.hpp"
#include "web/request_target.hpp"

namespace web {

inline constexpr int kMethodCount = 9;
// The accepted methods in their fixed order, which is also the order of an "Allow" list.
inline constexpr std::array<std::string_view, kMethodCount> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
inline constexpr int kMethodGet = 0;
inline constexpr int kMethodHead = 1;
inline constexpr int kMethodPost = 2;

constexpr int MethodBit(int index) { return 1 << index; }
inline constexpr int kAllMethods = (1 << kMethodCount) - 1;

// The index of `method` in kMethods, compared exactly (letter case matters), or -1.
int MethodIndex(std::string_view method);

// The routing path of a registered path: ASCII lower case, every trailing "/" removed when it is
// longer than one character.
std::string RoutingPathOf(std::string_view registered_path);

// `raw_path` with every trailing "/" removed when it is longer than one character. The request's
// routing path is this view read in ASCII lower case; the walk compares it without copying.
std::string_view TrimTrailingSlashes(std::string_view raw_path);

// The 404 body for a request that no route served: "Cannot " + method + " " + the raw path with
// '&', '\'', '<', '>' and '"' replaced by character references.
std::string NotFoundText(std::string_view method, std::string_view raw_path);

// Turns an error that reached the end of the walk into the response: its code (500 for a plain
// error), Content-Type "text/plain; charset=utf-8", its text as the whole body (a file body or a
// content coding set before is dropped with the body it described). Other headers and cookies
// stay. `error` must be present.
void ApplyError(const Error& error, http::Response& response);

struct RouteEntry {
  int methods = 0;  // MethodBit()s of the lists the entry sits in
  bool middleware = false;
  std::string registered_path;
  std::string routing_path;
  std::vector<Handler> handlers;  // at least one
};

class RouteTable {
 public:
  RouteTable() = default;
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Adds an entry to the lists of the methods in `method_mask`. `registered_path` is used as
  // given (the caller has joined and completed it).
  void Add(int method_mask, std::string registered_path, std::vector<Handler> handlers,
           bool middleware);

  // The entries that a request of method `method` (an index) tries, in order.
  const std::vector<const RouteEntry*>& EntriesFor(int method) const { return by_method_[method]; }

  // The MethodBit()s of the methods with a route (not middleware) whose routing path equals
  // `routing_path` read in ASCII lower case; 0 when none has one.
  int MethodsServing(std::string_view routing_path) const;

  // The route walk for one request: answers an unknown method with 400 "Invalid http method",
  // walks the method's entries and turns a resulting error into the response. Both references
  // must stay valid until the returned coroutine ends; it never fails.
  asio::awaitable<void> Serve(http::Request& request, http::Response& response) const;

  // Passing on from `ctx` (Ctx::PassOn): the next handler of the current entry, else the next
  // matching entry's first handler, else the walk's end (404, or 405 with "Allow"). Without a
  // walk, the end at once: 404.
  static Outcome Next(RouteWalk* walk, Ctx& ctx);

 private:
  // Moves `walk` on to the next handler to run: the current entry's next one, else the first of
  // the next matching entry. Null at the walk's end.
  static const Handler* Advance(RouteWalk& walk);

  // Each routing path of the routes once, with the methods that have a route for it: what a
  // walk's end looks up for its "Allow" list.
  struct RoutePath {
    std::string routing_path;
    int methods = 0;
  };

  std::vector<std::unique_ptr<RouteEntry>> entries_;
  std::array<std::vector<const RouteEntry*>, kMethodCount> by_method_;
  std::vector<RoutePath> route_paths_;
};

}  // namespace web
