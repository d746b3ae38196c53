#include "websocket/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "websocket/close.hpp"
#include "websocket/frame_writer.hpp"

namespace websocket {
namespace {

constexpr auto kDataWriteLimit = std::chrono::seconds(10);
constexpr auto kControlLockWait = std::chrono::seconds(1);
constexpr auto kControlWriteLimit = std::chrono::seconds(1);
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

// One non-blocking sendmsg of header and payload. Returns the bytes the kernel took (0 when it
// would block) or the error.
std::size_t SendFrame(int fd, const std::uint8_t* header, std::size_t header_size,
                      std::string_view payload, std::error_code& error) {
  iovec parts[2];
  parts[0].iov_base = const_cast<std::uint8_t*>(header);
  parts[0].iov_len = header_size;
  parts[1].iov_base = const_cast<char*>(payload.data());
  parts[1].iov_len = payload.size();
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = payload.empty() ? 1 : 2;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &message, kSendFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) error = SystemError(errno);
    return 0;
  }
}

}  // namespace

std::shared_ptr<Connection> Connection::Make(std::unique_ptr<server::TakenConnection> taken) {
  return std::shared_ptr<Connection>(new Connection(std::move(taken)));
}

Connection::Connection(std::unique_ptr<server::TakenConnection> taken)
    : socket_(std::move(taken->socket)),
      executor_(socket_->get_executor()),
      fd_(socket_->native_handle()),
      backlog_(std::move(taken->leftover)),
      wake_(std::in_place, executor_) {}

Connection::~Connection() = default;

// ---- Reading ----

asio::awaitable<Message> Connection::ReadMessage() {
  Message message;
  if (read_error_) {
    message.error = *read_error_;
    co_return message;
  }
  for (;;) {
    FrameReader::Event event;
    ReadError error = co_await NextEvent(event);
    if (!error) {
      using Kind = FrameReader::EventKind;
      switch (event.kind) {
        case Kind::kMessage:
          message.type = event.message_type;
          message.payload = reader_.TakeMessage();
          co_return message;
        case Kind::kPing:
          // A pong that cannot be written in time is dropped; reading goes on.
          (void)co_await WriteHere(kOpPong, event.payload, kControlLockWait, kControlWriteLimit);
          continue;
        case Kind::kPong:
        case Kind::kNeedMore:
          continue;
        case Kind::kClose: {
          // RFC 6455 5.5.1: answer with the same code; the reason is not echoed.
          std::string answer = ClosePayload(event.close_code, "");
          (void)co_await WriteHere(kOpClose, answer, kControlLockWait, kControlWriteLimit);
          error = ReadError::Close(event.close_code, std::string(event.close_reason));
          break;
        }
        case Kind::kViolation: {
          std::string answer = ClosePayload(kCloseProtocolError, event.violation);
          (void)co_await WriteHere(kOpClose, answer, kControlLockWait, kControlWriteLimit);
          error = ReadError::Other("websocket: " + event.violation);
          break;
        }
        case Kind::kTooBig: {
          std::string answer = ClosePayload(kCloseMessageTooBig, "");
          (void)co_await WriteHere(kOpClose, answer, kControlLockWait, kControlWriteLimit);
          error = ReadError::Other("websocket: read limit exceeded");
          break;
        }
        case Kind::kReadLimit:
          error = ReadError::Other("websocket: read limit exceeded");
          break;
      }
    }
    read_error_ = error;
    message.error = std::move(error);
    co_return message;
  }
}

asio::awaitable<ReadError> Connection::NextEvent(FrameReader::Event& event) {
  for (;;) {
    if (backlog_offset_ < backlog_.size()) {
      // An offset, not an erase per event: many small frames in one read stay linear.
      std::string_view input = std::string_view(backlog_).substr(backlog_offset_);
      event = reader_.Next(input);
      backlog_offset_ = backlog_.size() - input.size();
      if (event.kind != FrameReader::EventKind::kNeedMore) co_return ReadError{};
    }
    if (!backlog_.empty()) {
      std::string().swap(backlog_);
      backlog_offset_ = 0;
    }
    ssize_t n;
    for (;;) {
      n = ::recv(fd_, ReceiveBuffer(), kReceiveBufferBytes, MSG_DONTWAIT);
      if (n > 0) break;
      if (n == 0) co_return ReadError::Close(kCloseAbnormal, "unexpected EOF");
      if (errno == EINTR) continue;
      if (!WouldBlock(errno)) co_return ReadError::Other(SystemError(errno).message());
      if (!socket_) co_return ReadError::Other(make_error_code(Errc::kClosed).message());
      auto [error] = co_await socket_->async_wait(asio::ip::tcp::socket::wait_read, kUseAwaitable);
      if (error) co_return ReadError::Other(error.message());
    }
    // Nothing suspends from here until the rest is saved: the buffer is the thread's.
    std::string_view input(ReceiveBuffer(), static_cast<std::size_t>(n));
    event = reader_.Next(input);
    if (event.kind != FrameReader::EventKind::kNeedMore) {
      backlog_.assign(input);
      backlog_offset_ = 0;
      co_return ReadError{};
    }
  }
}

// ---- Writing ----

std::error_code Connection::WriteText(std::string_view text) {
  return WriteBlocking(kOpText, text);
}

std::error_code Connection::WriteClose(std::string_view payload) {
  return WriteBlocking(kOpClose, payload.substr(0, kMaxControlPayload));
}

void Connection::Close() {
  // The link stays up until the handler has ended; Shutdown() then closes it.
}

asio::awaitable<std::error_code> Connection::WriteTextHere(std::string_view text) {
  co_return co_await WriteHere(kOpText, text, kDataWriteLimit, kDataWriteLimit);
}

void Connection::Shutdown() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_->close(ignored);  // a pending wait for writability ends with operation_aborted
  socket_.reset();
  wake_.reset();
  done_.notify_all();
}

std::error_code Connection::WriteBlocking(std::uint8_t opcode, std::string_view payload) {
  // The bound counts from the first wait: the common case (the whole frame goes out at once)
  // reads no clock, and a non-blocking send takes microseconds.
  std::optional<Clock::time_point> deadline_storage;
  auto deadline = [&] {
    if (!deadline_storage) deadline_storage = Clock::now() + kDataWriteLimit;
    return *deadline_storage;
  };
  std::unique_lock lock(mu_);
  while (busy_ && !write_error_ && !closed_) {
    if (done_.wait_until(lock, deadline()) == std::cv_status::timeout && busy_ && !write_error_ &&
        !closed_) {
      return KeepErrorLocked(Errc::kWriteTimeout);
    }
  }
  if (write_error_) return write_error_;
  if (closed_) return Errc::kClosed;

  std::error_code result;
  if (StartWriteLocked(opcode, payload, result) == Start::kDone) return result;
  const std::uint64_t ticket = started_;
  asio::post(executor_, [self = shared_from_this()] { self->AwaitWritable(); });
  while (finished_ < ticket) {
    if (done_.wait_until(lock, deadline()) == std::cv_status::timeout && finished_ < ticket) {
      abandoned_ = true;
      return KeepErrorLocked(Errc::kWriteTimeout);
    }
  }
  return finished_ == ticket ? finished_error_ : std::error_code();
}

asio::awaitable<std::error_code> Connection::WriteHere(std::uint8_t opcode,
                                                       std::string_view payload,
                                                       Clock::duration lock_wait,
                                                       Clock::duration write_limit) {
  const Clock::time_point lock_deadline = Clock::now() + lock_wait;
  std::unique_lock lock(mu_);
  while (busy_ && !write_error_ && !closed_) {
    // Waiting for the lock too long drops this write; nothing went out, so nothing is kept.
    if (Clock::now() >= lock_deadline) co_return make_error_code(Errc::kWriteTimeout);
    co_await WaitForWake(lock, lock_deadline);
  }
  if (write_error_) co_return write_error_;
  if (closed_) co_return make_error_code(Errc::kClosed);

  std::error_code result;
  if (StartWriteLocked(opcode, payload, result) == Start::kDone) co_return result;
  const std::uint64_t ticket = started_;
  const Clock::time_point write_deadline = Clock::now() + write_limit;
  lock.unlock();
  AwaitWritable();
  lock.lock();
  while (finished_ < ticket) {
    if (Clock::now() >= write_deadline) {
      abandoned_ = true;
      co_return KeepErrorLocked(Errc::kWriteTimeout);
    }
    co_await WaitForWake(lock, write_deadline);
  }
  co_return finished_ == ticket ? finished_error_ : std::error_code();
}

asio::awaitable<void> Connection::WaitForWake(std::unique_lock<std::mutex>& lock,
                                              Clock::time_point until) {
  // FinishLocked() runs on this executor too, so it cannot slip in between the unlock and the
  // start of the wait.
  own_waiting_ = true;
  lock.unlock();
  wake_->expires_at(until);
  (void)co_await wake_->async_wait(kUseAwaitable);
  lock.lock();
  own_waiting_ = false;
}

Connection::Start Connection::StartWriteLocked(std::uint8_t opcode, std::string_view payload,
                                               std::error_code& result) {
  std::uint8_t header[kMaxServerFrameHeader];
  const std::size_t header_size = EncodeFrameHeader(opcode, payload.size(), header);
  std::error_code error;
  const std::size_t sent = SendFrame(fd_, header, header_size, payload, error);
  if (error) {
    result = KeepErrorLocked(error);
    return Start::kDone;
  }
  if (sent == header_size + payload.size()) {
    if (opcode == kOpClose) KeepErrorLocked(Errc::kCloseSent);
    result = {};
    return Start::kDone;
  }
  pending_.clear();
  if (sent < header_size) {
    pending_.append(reinterpret_cast<const char*>(header) + sent, header_size - sent);
    pending_.append(payload);
  } else {
    pending_.append(payload.substr(sent - header_size));
  }
  pending_offset_ = 0;
  pending_opcode_ = opcode;
  busy_ = true;
  abandoned_ = false;
  ++started_;
  return Start::kPending;
}

std::error_code Connection::KeepErrorLocked(std::error_code error) {
  if (!write_error_) write_error_ = error;
  return error;
}

void Connection::AwaitWritable() {
  std::unique_lock lock(mu_);
  if (closed_) return FinishLocked(Errc::kClosed);
  socket_->async_wait(asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& error) {
                        self->OnWritable(error);
                      });
}

void Connection::OnWritable(const boost::system::error_code& error) {
  std::unique_lock lock(mu_);
  if (abandoned_ || closed_) return FinishLocked(write_error_ ? write_error_ : Errc::kClosed);
  if (error) return FinishLocked(KeepErrorLocked(SystemError(error.value())));
  for (;;) {
    ssize_t n = ::send(fd_, pending_.data() + pending_offset_, pending_.size() - pending_offset_,
                       kSendFlags);
    if (n > 0) {
      pending_offset_ += static_cast<std::size_t>(n);
      if (pending_offset_ < pending_.size()) continue;
      if (pending_opcode_ == kOpClose) KeepErrorLocked(Errc::kCloseSent);
      return FinishLocked({});
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) break;
    return FinishLocked(KeepErrorLocked(SystemError(n < 0 ? errno : EPIPE)));
  }
  lock.unlock();
  AwaitWritable();
}

void Connection::FinishLocked(std::error_code result) {
  busy_ = false;
  abandoned_ = false;
  std::string().swap(pending_);
  pending_offset_ = 0;
  finished_ = started_;
  finished_error_ = result;
  done_.notify_all();
  if (own_waiting_ && wake_) wake_->cancel();
}

}  // namespace websocket
