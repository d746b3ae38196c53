// Runs the route walk on a request built in memory, without sockets.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http_message.hpp"
#include "server/handlers.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace web_testing {

namespace asio = boost::asio;

// A request whose texts live in the object itself.
struct OwnedRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A http::Request viewing this object; valid while it lives unchanged.
  http::Request View() const {
    http::Request request;
    request.method = method;
    request.target = target;
    request.version = "HTTP/1.1";
    request.body = body;
    for (const auto& [name, value] : headers) request.headers.push_back({name, value});
    return request;
  }
};

// Runs `awaitable` to its end on a fresh io_context; rethrows what it throws.
template <typename T>
T RunToEnd(asio::awaitable<T> awaitable) {
  asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr e, T value) {
    failure = e;
    result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void RunToEnd(asio::awaitable<void> awaitable) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Serves `owned` with the application's request handler and returns the response.
inline http::Response Serve(const web::App& app, const OwnedRequest& owned) {
  http::Request request = owned.View();
  http::Response response;
  server::RequestHandler handler = app.Handler();
  RunToEnd(handler(request, response));
  return response;
}

inline http::Response Serve(const web::App& app, std::string method, std::string target,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  OwnedRequest owned{std::move(method), std::move(target), std::move(headers), {}};
  return Serve(app, owned);
}

// The value of header `name` set on `response`, or "" when none is.
inline std::string HeaderOf(const http::Response& response, std::string_view name) {
  const std::string* value = response.FindHeader(name);
  return value ? *value : std::string();
}

}  // namespace web_testing
