// The reading side of a connection: frames in from the socket, events out of the frame reader,
// and the control replies that reading owes (pong, close answer, violation close).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "websocket/close.hpp"
#include "websocket/connection.hpp"
#include "websocket/limits.hpp"
#include "websocket/socket_calls.hpp"

namespace websocket {
namespace {

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto kControlLimit = kControlLockWait + kControlWriteLimit;

}  // namespace

asio::awaitable<Message> Connection::ReadMessage() {
  if (read_end_) co_return *read_end_;
  Message message;
  for (;;) {
    FrameReader::Event event;
    std::error_code error = co_await NextEvent(event);
    if (error == Errc::kCloseReceived) {
      message.close_code = kCloseAbnormal;
      message.close_reason = "unexpected EOF";
    } else if (!error) {
      using Kind = FrameReader::EventKind;
      switch (event.kind) {
        case Kind::kMessage:
          message.type = event.message_type;
          message.payload = reader_.TakeMessage();
          co_return message;
        case Kind::kPing:
          // A pong that cannot be written in time is dropped; reading goes on.
          (void)co_await WriteHere(kOpPong, event.payload, kControlLimit);
          continue;
        case Kind::kPong:
        case Kind::kNeedMore:
          continue;
        case Kind::kClose: {
          // RFC 6455 5.5.1: answer with the same code; the reason is not echoed.
          std::string answer = ClosePayload(event.close_code, "");
          (void)co_await WriteHere(kOpClose, answer, kControlLimit);
          error = Errc::kCloseReceived;
          message.close_code = event.close_code;
          message.close_reason = event.close_reason;
          break;
        }
        case Kind::kViolation: {
          std::string answer = ClosePayload(kCloseProtocolError, event.violation);
          (void)co_await WriteHere(kOpClose, answer, kControlLimit);
          error = Errc::kProtocolError;
          break;
        }
        case Kind::kTooBig: {
          std::string answer = ClosePayload(kCloseMessageTooBig, "");
          (void)co_await WriteHere(kOpClose, answer, kControlLimit);
          error = Errc::kReadLimit;
          break;
        }
        case Kind::kReadLimit:
          error = Errc::kReadLimit;
          break;
      }
    }
    message.error = error;
    read_end_ = std::make_unique<Message>(message);
    co_return message;
  }
}

bool Connection::ReadableNow() const {
  // After a receive that left the socket empty no peek is needed: a wait for readability polls
  // the socket when it is armed (Asio re-arms the descriptor, and the kernel reports it ready if
  // bytes wait), so bytes that came in since are seen by the wait, not lost.
  return read_end_ || backlog_offset_ < backlog_.size() || !socket_ ||
         (last_read_full_ && SocketReadable(fd_));
}

asio::awaitable<std::error_code> Connection::NextEvent(FrameReader::Event& event) {
  for (;;) {
    if (backlog_offset_ < backlog_.size()) {
      // An offset, not an erase per event: many small frames in one read stay linear.
      std::string_view input = std::string_view(backlog_).substr(backlog_offset_);
      event = reader_.Next(input);
      backlog_offset_ = backlog_.size() - input.size();
      if (event.kind != FrameReader::EventKind::kNeedMore) co_return std::error_code();
    }
    if (!backlog_.empty()) {
      std::string().swap(backlog_);
      backlog_offset_ = 0;
    }
    std::size_t n = 0;
    for (;;) {
      std::error_code failure;
      const ReceiveResult result = ReceiveSome(fd_, n, failure);
      last_read_full_ = result == ReceiveResult::kBytes && n == kReceiveBufferBytes;
      if (result == ReceiveResult::kBytes) break;
      if (result == ReceiveResult::kEnd) co_return make_error_code(Errc::kCloseReceived);
      if (result == ReceiveResult::kFailed) co_return failure;
      if (!socket_) co_return make_error_code(Errc::kClosed);
      auto [error] = co_await socket_->async_wait(asio::ip::tcp::socket::wait_read, kUseAwaitable);
      if (error) co_return SystemError(error.value());
    }
    // Nothing suspends from here until the rest is saved: the buffer is the thread's.
    std::string_view input(ReceiveBuffer(), n);
    event = reader_.Next(input);
    if (event.kind != FrameReader::EventKind::kNeedMore) {
      backlog_.assign(input);
      backlog_offset_ = 0;
      co_return std::error_code();
    }
  }
}

}  // namespace websocket
