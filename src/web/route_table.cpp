#include "web/route_table.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "http/media_types.hpp"
#include "web/request_target.hpp"

namespace web {

// The state of one request's route walk; lives in RouteTable::Serve's frame for the whole walk.
// The views point into the request's target.
class RouteWalk {
 public:
  RouteWalk(const RouteTable& routes, const http::Request& request)
      : routes(routes),
        method(MethodIndex(request.method)),
        raw_path(RawPathOf(request)),
        routing_path(TrimTrailingSlashes(raw_path)) {}

  const RouteTable& routes;
  const int method;                     // index among the nine methods, -1 for any other
  const std::string_view raw_path;      // the target's path part as sent (empty when unusable)
  const std::string_view routing_path;  // `raw_path` without trailing "/"; compared in lower case
  std::size_t next_entry = 0;           // the entry of the method's list the walk resumes at
  const RouteEntry* current = nullptr;  // the entry whose handlers run now
  std::size_t next_handler = 0;         // the next handler of `current`
  bool matched_route = false;           // a non-middleware entry has matched
};

namespace {

using ascii::EqualsLower;

bool Matches(const RouteEntry& entry, std::string_view routing_path) {
  // Paths mostly come in lower case, as registered: one compare of the bytes settles those.
  if (!entry.middleware) {
    return routing_path == entry.routing_path || EqualsLower(routing_path, entry.routing_path);
  }
  // Middleware takes a plain prefix: "/api" also serves "/apix".
  if (entry.routing_path == "/") return true;
  return routing_path.size() >= entry.routing_path.size() &&
         EqualsLower(routing_path.substr(0, entry.routing_path.size()), entry.routing_path);
}

// Makes `response` a plain-text answer with `status` and returns its body, emptied, for the
// caller to fill.
std::string& BeginPlainText(int status, http::Response& response) {
  response.status = status;
  response.content_type = http::kTextPlainUtf8;
  response.body.clear();
  response.file.reset();
  response.content_encoding.clear();
  return response.body;
}

// The methods other than the walk's own with a route for its path, when no route matched: the
// "Allow" list of a 405. 0 otherwise.
int OtherMethods(const RouteWalk& walk) {
  if (walk.method < 0 || walk.matched_route) return 0;
  return walk.routes.MethodsServing(walk.routing_path) & ~MethodBit(walk.method);
}

Error MethodNotAllowed(int others, Ctx& ctx) {
  std::string allow;
  for (int method = 0; method < kMethodCount; ++method) {
    if ((others & MethodBit(method)) == 0) continue;
    if (!allow.empty()) allow += ", ";
    allow += kMethods[method];
  }
  ctx.Response().SetHeader("Allow", std::move(allow));
  return Error::Status(405, "Method Not Allowed");
}

Error EndOfWalk(const RouteWalk& walk, Ctx& ctx) {
  if (const int others = OtherMethods(walk)) return MethodNotAllowed(others, ctx);
  return Error::Status(404, NotFoundText(ctx.Request().method, walk.raw_path));
}

// Appends NotFoundText(method, raw_path) to `out`.
void AppendNotFoundText(std::string_view method, std::string_view raw_path, std::string& out) {
  // Room for the whole text (each escape counted at its longest, five bytes) and no more, so that
  // a short text stays in the string's own room without an allocation.
  std::size_t escapes = 0;
  for (char c : raw_path) {
    if (c == '&' || c == '\'' || c == '<' || c == '>' || c == '"') ++escapes;
  }
  out.reserve(out.size() + 7 + method.size() + 1 + raw_path.size() + 4 * escapes);
  out.append("Cannot ").append(method).append(" ");
  if (escapes == 0) {
    out.append(raw_path);
    return;
  }
  for (char c : raw_path) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

// ApplyError(EndOfWalk(walk, ctx), response) for a walk that no handler served, with the 404's
// text written straight into the response's body, whose room is reused.
void AnswerEndOfWalk(const RouteWalk& walk, Ctx& ctx) {
  http::Response& response = ctx.Response();
  if (const int others = OtherMethods(walk)) {
    ApplyError(MethodNotAllowed(others, ctx), response);
    return;
  }
  AppendNotFoundText(ctx.Request().method, walk.raw_path, BeginPlainText(404, response));
}

}  // namespace

int MethodIndex(std::string_view method) {
  for (int i = 0; i < kMethodCount; ++i) {
    if (kMethods[i] == method) return i;
  }
  return -1;
}

std::string_view TrimTrailingSlashes(std::string_view raw_path) {
  if (raw_path.size() <= 1) return raw_path;
  std::size_t end = raw_path.find_last_not_of('/');
  return end == std::string_view::npos ? std::string_view() : raw_path.substr(0, end + 1);
}

std::string RoutingPathOf(std::string_view registered_path) {
  std::string_view trimmed = TrimTrailingSlashes(registered_path);
  std::string routing(trimmed);
  for (char& c : routing) c = ascii::Lower(c);
  return routing;
}

std::string NotFoundText(std::string_view method, std::string_view raw_path) {
  std::string text;
  AppendNotFoundText(method, raw_path, text);
  return text;
}

void ApplyError(const Error& error, http::Response& response) {
  BeginPlainText(error.Code(), response) = error.Text();
}

void RouteTable::Add(int method_mask, std::string registered_path, std::vector<Handler> handlers,
                     bool middleware) {
  auto entry = std::make_unique<RouteEntry>();
  entry->methods = method_mask & kAllMethods;
  entry->middleware = middleware;
  entry->routing_path = RoutingPathOf(registered_path);
  entry->registered_path = std::move(registered_path);
  entry->handlers = std::move(handlers);
  for (int method = 0; method < kMethodCount; ++method) {
    if (entry->methods & MethodBit(method)) by_method_[method].push_back(entry.get());
  }
  if (!middleware) {
    auto same = std::find_if(route_paths_.begin(), route_paths_.end(),
                             [&](const RoutePath& p) { return p.routing_path == entry->routing_path; });
    if (same == route_paths_.end()) {
      route_paths_.push_back({entry->routing_path, entry->methods});
    } else {
      same->methods |= entry->methods;
    }
  }
  entries_.push_back(std::move(entry));
}

int RouteTable::MethodsServing(std::string_view routing_path) const {
  for (const RoutePath& p : route_paths_) {
    if (EqualsLower(routing_path, p.routing_path)) return p.methods;
  }
  return 0;
}

const Handler* RouteTable::Advance(RouteWalk& walk) {
  for (;;) {
    if (walk.current != nullptr) {
      const RouteEntry* entry = walk.current;
      if (walk.next_handler < entry->handlers.size()) return &entry->handlers[walk.next_handler++];
      walk.current = nullptr;
    }
    if (walk.method < 0) return nullptr;
    const std::vector<const RouteEntry*>& entries = walk.routes.by_method_[walk.method];
    while (walk.next_entry < entries.size()) {
      const RouteEntry* entry = entries[walk.next_entry++];
      if (Matches(*entry, walk.routing_path)) {
        if (!entry->middleware) walk.matched_route = true;
        walk.current = entry;
        walk.next_handler = 0;
        break;
      }
    }
    if (walk.current == nullptr) return nullptr;
  }
}

Outcome RouteTable::Next(RouteWalk* walk_state, Ctx& ctx) {
  if (walk_state == nullptr) {
    return Error::Status(404, NotFoundText(ctx.Request().method, RawPathOf(ctx.Request())));
  }
  // The handler's outcome is returned as it is, without a frame of our own around it.
  if (const Handler* handler = Advance(*walk_state)) return (*handler)(ctx);
  return EndOfWalk(*walk_state, ctx);
}

asio::awaitable<void> RouteTable::Serve(http::Request& request, http::Response& response) const {
  RouteWalk walk(*this, request);
  if (walk.method < 0) {
    response.status = 400;
    response.body = "Invalid http method";
    co_return;
  }
  Ctx ctx(request, response, &walk);
  // A walk that no handler serves (a 404) ends here, without a coroutine for its result.
  const Handler* first = Advance(walk);
  if (first == nullptr) {
    AnswerEndOfWalk(walk, ctx);
    co_return;
  }
  // Handlers that finish without waiting leave nothing to await.
  Outcome outcome = (*first)(ctx);
  Error error;
  if (outcome.Ready()) {
    error = outcome.TakeError();
  } else {
    error = co_await outcome.TakePending();
  }
  if (error) ApplyError(error, response);
}

}  // namespace web
