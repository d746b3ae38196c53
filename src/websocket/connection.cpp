// A connection's life (made from the taken link, shut down after its handler) and what the hub's
// thread calls: Send(), WriteClose(), and the kept write error they report.
#include "websocket/connection.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <utility>

#include "websocket/frame_writer.hpp"
#include "websocket/outbox.hpp"

namespace websocket {

std::shared_ptr<Connection> Connection::Make(std::unique_ptr<TakenConnection> taken) {
  return std::shared_ptr<Connection>(new Connection(std::move(taken)));
}

Connection::Connection(std::unique_ptr<TakenConnection> taken)
    : socket_(std::move(taken->socket)),
      executor_(socket_->get_executor()),
      fd_(socket_->native_handle()),
      backlog_(std::move(taken->leftover)),
      outbox_(
          &asio::use_service<websocket::Outbox>(asio::query(executor_, asio::execution::context))) {
}

Connection::~Connection() = default;

std::error_code Connection::KeptError() const {
  const int value = error_.load(std::memory_order_acquire);
  if (value == 0) return {};
  if (value < 0) return make_error_code(static_cast<Errc>(-value));
  return {value, std::system_category()};
}

void Connection::KeepError(std::error_code error) {
  int value = error.category() == ErrorCategory() ? -error.value() : error.value();
  if (value == 0) value = EIO;
  int none = 0;
  error_.compare_exchange_strong(none, value, std::memory_order_acq_rel);
}

std::error_code Connection::Send(Fanout& batch, std::size_t first) {
  if (std::error_code error = KeptError()) return error;
  batch.Add(*this, first);
  return {};
}

std::error_code Connection::WriteClose(std::string_view payload) {
  if (std::error_code error = KeptError()) return error;
  KeepError(Errc::kCloseSent);
  SharedText frame = SharedText::Make(std::string(payload.substr(0, kMaxControlPayload)), kOpClose);
  // Through the outbox: behind the texts handed over before it, which may wait there.
  outbox_->PostAction(
      [self = shared_from_this(), frame = std::move(frame)]() mutable {
        if (self->closed_ || self->failed_ || self->close_queued_) return;
        self->close_queued_ = true;
        self->Enqueue(std::move(frame));
      },
      executor_);
  return {};
}

asio::awaitable<void> Connection::DeliveriesDone() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // std::function needs a copyable target; the completion handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        outbox_->PostAction([shared] { asio::post(std::move(*shared)); }, executor_);
      },
      asio::use_awaitable);
}

void Connection::Close() {
  // The link stays up until the handler has ended; Shutdown() then closes it.
}

void Connection::Fail(std::error_code error) {
  KeepError(error);
  failed_ = true;
  // Nothing more goes out: the queue's texts are let go of now. Handlers still pending on it
  // find no queue and stop.
  unsent_.reset();
  WakeOwnWait();
  if (listener_) listener_->WriteFailed(shared_from_this(), KeptError());
}

void Connection::Shutdown() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_->close(ignored);  // a pending wait for writability ends with operation_aborted
  socket_.reset();
  unsent_.reset();
  WakeOwnWait();
  wake_.reset();
}

}  // namespace websocket
