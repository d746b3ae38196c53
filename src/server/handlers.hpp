// The coroutines the server runs for the layers above it: the request handler, and the takeover
// that becomes the owner of a connection after an upgrade answer. Here rather than beside the
// request and response types, so that the protocol cores never need Asio.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "http/http_message.hpp"

namespace server {

struct TakenConnection;  // server/taken_connection.hpp: the socket and the bytes read past

// Serves one request: fills `response` from `request`. Runs on the connection's task.
using RequestHandler = std::function<boost::asio::awaitable<void>(http::Request&, http::Response&)>;

// Keeps a handed-over connection counted, so that a stopping server waits for its new owner,
// until it is destroyed. Movable; one moved from counts nothing.
class TakeoverCount {
 public:
  TakeoverCount() = default;
  // `count` was already counted up for this connection; may be null.
  explicit TakeoverCount(std::atomic<std::size_t>* count) : count_(count) {}
  TakeoverCount(TakeoverCount&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  TakeoverCount& operator=(TakeoverCount&& other) noexcept {
    if (this != &other) {
      Release();
      count_ = std::exchange(other.count_, nullptr);
    }
    return *this;
  }
  ~TakeoverCount() { Release(); }

 private:
  void Release() {
    if (count_ != nullptr) std::exchange(count_, nullptr)->fetch_sub(1, std::memory_order_release);
  }
  std::atomic<std::size_t>* count_ = nullptr;
};

// Takes over a connection after its response went out, in one of two ways:
// - `run`: a coroutine, run on a task of its own; the connection counts until it has ended.
// - `start` (when set): called at once on the socket's thread, for an owner that holds no task
//   while its connection waits; it keeps `count` until it has let go of the link.
struct Takeover {
  std::function<boost::asio::awaitable<void>(std::unique_ptr<TakenConnection>)> run;
  std::function<void(std::unique_ptr<TakenConnection>, TakeoverCount count)> start;
};

// Takeovers for http::Response::takeover.
inline std::shared_ptr<const Takeover> MakeTakeover(decltype(Takeover::run) run) {
  return std::make_shared<const Takeover>(Takeover{std::move(run), {}});
}
inline std::shared_ptr<const Takeover> MakeStartedTakeover(decltype(Takeover::start) start) {
  return std::make_shared<const Takeover>(Takeover{{}, std::move(start)});
}

}  // namespace server
