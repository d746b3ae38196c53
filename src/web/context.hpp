// The per-request context that every request handler receives.
//
// A Ctx lives for one request on its connection's task and is never shared between tasks. It
// gives the request, the response being filled in, per-request values ("locals"), and passing on
// to the next handler of the route walk.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/http_message.hpp"
#include "web/error.hpp"
#include "web/outcome.hpp"

namespace web {

namespace asio = boost::asio;

class Ctx;
class RouteWalk;  // web/route_table.cpp

// A request handler: fills the response or returns an error; may pass on with Ctx::Next() (or,
// without a coroutine, Ctx::PassOn()). A handler is a free function or a member function of a
// small value type, bound to a copy of the value with Bind; either returns a coroutine
// (`asio::awaitable<Error>`), or an Outcome when it can often finish without waiting.
using Handler = std::function<Outcome(Ctx&)>;

// A handler that runs the member function `method` on a copy of `value` kept inside the handler.
// The copy lives as long as the handler; a handler registered in the route table lives as long
// as the application, so a coroutine it returns may keep `this`.
template <typename T, typename Result>
Handler Bind(T value, Result (T::*method)(Ctx&) const) {
  return [value = std::move(value), method](Ctx& ctx) -> Outcome { return (value.*method)(ctx); };
}

// The key of a per-request pointer (Ctx::SetLocal): a constant of static storage, whose address
// is the key.
template <typename T>
struct LocalKey {};

class Ctx {
 public:
  // `request` and `response` must outlive the Ctx; so must `walk`, the route walk that serves
  // the request (RouteTable::Serve makes it). A Ctx made without one (as tests do) answers
  // Next() with the walk's end: 404 "Cannot <method> <path>".
  Ctx(http::Request& request, http::Response& response, RouteWalk* walk = nullptr)
      : request_(request), response_(response), walk_(walk) {}

  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  http::Request& Request() { return request_; }
  const http::Request& Request() const { return request_; }
  http::Response& Response() { return response_; }

  // The first request header of that name (letter case ignored), or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const { return request_.Header(name); }

  // Passes on: runs the next handler of the current route, or resumes the route walk after it.
  asio::awaitable<Error> Next();
  // The same without a coroutine of its own: the next handler's outcome as it gives it.
  Outcome PassOn();

  // The status-only answer: sets the status; an empty body becomes the code's reason phrase.
  void SendStatus(int code);
  // The body becomes `text`; status and Content-Type stay as they are.
  void SendString(std::string_view text) { response_.body.assign(text); }

  // Per-request values, keyed by name ("user").
  void SetLocal(std::string key, std::any value);
  const std::any* Local(std::string_view key) const;

  // Per-request pointers, keyed by a LocalKey: set on every request by a gate, so kept without a
  // string or an std::any. Null clears one; an unset key reads null. The pointee must outlive
  // the time it is set.
  template <typename T>
  void SetLocal(const LocalKey<T>& key, std::type_identity_t<const T*> value) {
    SetPointer(&key, value);
  }
  template <typename T>
  const T* Local(const LocalKey<T>& key) const {
    return static_cast<const T*>(Pointer(&key));
  }

 private:
  http::Request& request_;
  http::Response& response_;
  void SetPointer(const void* key, const void* value);
  const void* Pointer(const void* key) const;

  RouteWalk* walk_;
  boost::container::small_vector<std::pair<const void*, const void*>, 1> pointers_;
  // Room for one in place: a request with a session sets the user, and most set nothing else.
  boost::container::small_vector<std::pair<std::string, std::any>, 1> locals_;
};

}  // namespace web
