// What a request handler gives back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "web/error.hpp"

namespace web {

namespace asio = boost::asio;

// A handler's result: its error at once when it finished without waiting, else the coroutine that
// finishes it, for the caller to await. A handler that needs no wait thus costs no coroutine
// frame, nor do the layers that pass its outcome on.
class [[nodiscard]] Outcome {
 public:
  Outcome() = default;  // finished, no error
  // Implicit both: a handler returns `web::Error()` or a coroutine alike.
  Outcome(Error error) : error_(std::move(error)) {}
  Outcome(asio::awaitable<Error> pending) : pending_(std::move(pending)) {}

  // Finished: the error is there to take, and there is nothing to await.
  bool Ready() const { return !pending_.valid(); }
  Error TakeError() { return std::move(error_); }
  asio::awaitable<Error> TakePending() { return std::move(pending_); }

  // The whole outcome as one coroutine, for a caller that only awaits.
  operator asio::awaitable<Error>() &&;

 private:
  Error error_;
  asio::awaitable<Error> pending_;
};

}  // namespace web
