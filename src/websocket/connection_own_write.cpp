// The handler's own writes (its texts and the control replies of reading): a frame queued like
// any other, then a wait on the link's thread until it has gone out or its time bound has passed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "websocket/connection.hpp"
#include "websocket/limits.hpp"

namespace websocket {

asio::awaitable<std::error_code> Connection::WriteTextHere(std::string_view text) {
  co_return co_await WriteHere(kOpText, text, 2 * kMaxUnsentTime);
}

asio::awaitable<std::error_code> Connection::WriteHere(std::uint8_t opcode,
                                                       std::string_view payload,
                                                       Clock::duration limit) {
  if (std::error_code error = KeptError()) co_return error;
  if (closed_) co_return make_error_code(Errc::kClosed);
  if (opcode == kOpClose) {
    close_queued_ = true;
    KeepError(Errc::kCloseSent);
  }
  const Clock::time_point deadline = Clock::now() + limit;
  SharedText frame = SharedText::Make(std::string(payload), opcode);
  if (!unsent_ || unsent_->queue.Empty()) {
    iovec parts[2];
    std::size_t count = 0;
    parts[count++] = iovec{const_cast<char*>(frame.Header().data()), frame.Header().size()};
    if (!payload.empty()) {
      parts[count++] = iovec{const_cast<char*>(frame.Payload().data()), frame.Payload().size()};
    }
    const std::size_t sent = SendParts(parts, count);
    if (failed_) co_return KeptError();
    if (sent == frame.FrameSize()) co_return std::error_code();
    Enqueue(std::move(frame), sent);
  } else {
    Enqueue(std::move(frame));
  }
  if (failed_) co_return KeptError();
  if (!unsent_) co_return std::error_code();  // it all went out
  const std::uint64_t number = unsent_->queue.Pushed();
  while (!FrameDone(number) && !failed_ && !closed_) {
    if (Clock::now() >= deadline) {
      // Not begun: it is dropped and nothing is kept. Begun: the link cannot go on without it.
      if (unsent_->queue.Withdraw(number)) co_return make_error_code(Errc::kWriteTimeout);
      Fail(Errc::kWriteTimeout);
      break;
    }
    co_await WaitForWake(deadline);
  }
  DropQueueIfDone();
  if (failed_) co_return KeptError();
  if (closed_) co_return make_error_code(Errc::kClosed);
  co_return std::error_code();
}

asio::awaitable<void> Connection::WaitForWake(Clock::time_point until) {
  if (!wake_) wake_ = std::make_unique<asio::steady_timer>(executor_);
  own_waiting_ = true;
  wake_->expires_at(until);
  (void)co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
  own_waiting_ = false;
}

bool Connection::FrameDone(std::uint64_t number) const {
  return !unsent_ || unsent_->queue.Done() >= number;
}

void Connection::WakeOwnWait() {
  if (own_waiting_ && wake_) wake_->cancel();
}

}  // namespace websocket
