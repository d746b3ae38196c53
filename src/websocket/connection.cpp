#include "websocket/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "websocket/close.hpp"
#include "websocket/frame_writer.hpp"
#include "websocket/limits.hpp"
#include "websocket/outbox.hpp"

namespace websocket {
namespace {

constexpr std::size_t kReceiveBufferBytes = 64 * 1024;
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// One receive buffer per I/O thread, shared by the thread's connections: a connection keeps
// nothing of it across a suspension (what the frame reader has not taken goes to its backlog), so
// an idle connection holds no read buffer of its own.
char* ReceiveBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReceiveBufferBytes]);
  return buffer.get();
}

std::error_code SystemError(int error) { return {error, std::system_category()}; }

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Parts of one gather write at most (a header and a payload per frame); IOV_MAX is 1024.
constexpr std::size_t kMaxSendParts = 256;

}  // namespace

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

// ---- Reading ----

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
          (void)co_await WriteHere(kOpPong, event.payload, kControlLockWait + kControlWriteLimit);
          continue;
        case Kind::kPong:
        case Kind::kNeedMore:
          continue;
        case Kind::kClose: {
          // RFC 6455 5.5.1: answer with the same code; the reason is not echoed.
          std::string answer = ClosePayload(event.close_code, "");
          (void)co_await WriteHere(kOpClose, answer, kControlLockWait + kControlWriteLimit);
          error = Errc::kCloseReceived;
          message.close_code = event.close_code;
          message.close_reason = event.close_reason;
          break;
        }
        case Kind::kViolation: {
          std::string answer = ClosePayload(kCloseProtocolError, event.violation);
          (void)co_await WriteHere(kOpClose, answer, kControlLockWait + kControlWriteLimit);
          error = Errc::kProtocolError;
          break;
        }
        case Kind::kTooBig: {
          std::string answer = ClosePayload(kCloseMessageTooBig, "");
          (void)co_await WriteHere(kOpClose, answer, kControlLockWait + kControlWriteLimit);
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

asio::awaitable<void> Connection::WaitReadable() {
  if (read_end_ || backlog_offset_ < backlog_.size() || !socket_) co_return;
  // Bytes may already wait in the kernel (a read takes at most one buffer), and a wait for
  // readiness only sees bytes that arrive later: peek first.
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 || !WouldBlock(errno)) co_return;
  (void)co_await socket_->async_wait(asio::ip::tcp::socket::wait_read, kUseAwaitable);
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
    ssize_t n;
    for (;;) {
      n = ::recv(fd_, ReceiveBuffer(), kReceiveBufferBytes, MSG_DONTWAIT);
      if (n > 0) break;
      if (n == 0) co_return make_error_code(Errc::kCloseReceived);
      if (errno == EINTR) continue;
      if (!WouldBlock(errno)) co_return SystemError(errno);
      if (!socket_) co_return make_error_code(Errc::kClosed);
      auto [error] = co_await socket_->async_wait(asio::ip::tcp::socket::wait_read, kUseAwaitable);
      if (error) co_return SystemError(error.value());
    }
    // Nothing suspends from here until the rest is saved: the buffer is the thread's.
    std::string_view input(ReceiveBuffer(), static_cast<std::size_t>(n));
    event = reader_.Next(input);
    if (event.kind != FrameReader::EventKind::kNeedMore) {
      backlog_.assign(input);
      backlog_offset_ = 0;
      co_return std::error_code();
    }
  }
}

// ---- Writing ----

std::error_code Connection::KeptError() const {
  const int value = error_.load(std::memory_order_acquire);
  if (value == 0) return {};
  if (value < 0) return make_error_code(static_cast<Errc>(-value));
  return SystemError(value);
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
  asio::post(executor_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
    if (self->closed_ || self->failed_ || self->close_queued_) return;
    self->close_queued_ = true;
    self->Enqueue(std::move(frame));
  });
  return {};
}

void Connection::Close() {
  // The link stays up until the handler has ended; Shutdown() then closes it.
}

void Connection::Deliver(std::span<const SharedText* const> texts, FailureListener* listener) {
  if (listener) listener_ = listener;
  if (closed_ || failed_ || close_queued_ || texts.empty()) return;
  std::size_t at = 0;
  if (!unsent_ || unsent_->queue.Empty()) {
    // Nothing waits: as much as the socket takes goes out now, in one write per kMaxSendParts.
    iovec parts[kMaxSendParts];
    while (at < texts.size()) {
      std::size_t count = 0;
      std::size_t total = 0;
      std::size_t end = at;
      for (; end < texts.size() && count + 2 <= kMaxSendParts; ++end) {
        std::string_view header = texts[end]->Header();
        std::string_view payload = texts[end]->Payload();
        parts[count++] = iovec{const_cast<char*>(header.data()), header.size()};
        if (!payload.empty())
          parts[count++] = iovec{const_cast<char*>(payload.data()), payload.size()};
        total += header.size() + payload.size();
      }
      std::size_t sent = SendParts(parts, count);
      if (failed_) return;
      if (sent < total) {
        // The rest waits: the frame cut short first, with what of it went out.
        for (; at < end; ++at) {
          const std::size_t size = texts[at]->FrameSize();
          if (sent < size) break;
          sent -= size;
        }
        Enqueue(*texts[at++], sent);
        break;
      }
      at = end;
    }
  }
  for (; at < texts.size(); ++at) Enqueue(*texts[at]);
}

std::size_t Connection::SendParts(iovec* parts, std::size_t count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &message, kSendFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) Fail(SystemError(errno));
    return 0;
  }
}

void Connection::Enqueue(SharedText frame, std::size_t skip) {
  const Clock::time_point now = Clock::now();
  if (!unsent_) unsent_ = std::make_unique<Unsent>();
  SendQueue& queue = unsent_->queue;
  const bool was_empty = queue.Empty();
  queue.Push(std::move(frame), now, skip);
  if (queue.Charge() > kMaxUnsentBytes) return Fail(Errc::kSendLimit);
  if (!was_empty && now - queue.OldestQueued() >= kMaxUnsentTime) return Fail(Errc::kWriteTimeout);
  if (was_empty) {
    if (skip == 0) {
      Drain();  // the socket may take it at once (a reply or close behind nothing)
      if (failed_) return;
      if (unsent_->queue.Empty()) return DropQueueIfDone();
    }
    AwaitWritable();
    ArmDeadline();
  }
}

void Connection::Drain() {
  SendQueue& queue = unsent_->queue;
  iovec parts[kMaxSendParts];
  while (!queue.Empty()) {
    const std::size_t count = queue.Gather(parts, kMaxSendParts);
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < count; ++i) wanted += parts[i].iov_len;
    const std::size_t sent = SendParts(parts, count);
    if (failed_) return;
    if (sent > 0) {
      queue.Consume(sent);
      WakeOwnWait();
    }
    if (sent < wanted) return;
  }
}

void Connection::AwaitWritable() {
  if (unsent_->awaiting_writable || !socket_) return;
  unsent_->awaiting_writable = true;
  socket_->async_wait(asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& error) {
                        if (!self->unsent_) return;
                        self->unsent_->awaiting_writable = false;
                        if (self->closed_ || self->failed_) return;
                        if (error) return self->Fail(SystemError(error.value()));
                        self->Drain();
                        if (self->failed_ || !self->unsent_) return;
                        if (self->unsent_->queue.Empty()) return self->DropQueueIfDone();
                        self->AwaitWritable();
                      });
}

void Connection::ArmDeadline() {
  Unsent& unsent = *unsent_;
  if (!unsent.deadline) unsent.deadline.emplace(executor_);
  unsent.deadline->expires_at(unsent.queue.OldestQueued() + kMaxUnsentTime);
  unsent.deadline->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->OnDeadline(error);
  });
}

void Connection::OnDeadline(const boost::system::error_code& error) {
  if (error || closed_ || failed_ || !unsent_ || unsent_->queue.Empty()) return;
  if (Clock::now() - unsent_->queue.OldestQueued() >= kMaxUnsentTime) {
    return Fail(Errc::kWriteTimeout);
  }
  ArmDeadline();  // the frame it was set for has gone out since; watch the next one
}

void Connection::DropQueueIfDone() {
  if (unsent_ && unsent_->queue.Empty() && !own_waiting_ && !unsent_->awaiting_writable) {
    unsent_.reset();  // cancels the deadline; its handler finds no queue
  }
}

bool Connection::FrameDone(std::uint64_t number) const {
  return !unsent_ || unsent_->queue.Done() >= number;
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

void Connection::WakeOwnWait() {
  if (own_waiting_ && wake_) wake_->cancel();
}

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
  (void)co_await wake_->async_wait(kUseAwaitable);
  own_waiting_ = false;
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
