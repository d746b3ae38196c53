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

// Frames handed to one sendmsg at most; a longer run of texts goes out in several.
constexpr std::size_t kMaxFramesPerSend = 64;

// The frames of one send: a header and the payload per frame, as the iovecs of one sendmsg.
struct FrameBatch {
  std::uint8_t headers[kMaxFramesPerSend][kMaxServerFrameHeader];
  iovec parts[2 * kMaxFramesPerSend];
  std::size_t ends[kMaxFramesPerSend];  // where each frame ends, counted from the first byte
  std::size_t count = 0;
  std::size_t part_count = 0;

  FrameBatch(std::uint8_t opcode, std::span<const std::string_view> payloads) {
    std::size_t total = 0;
    for (std::string_view payload : payloads) {
      const std::size_t header_size = EncodeFrameHeader(opcode, payload.size(), headers[count]);
      parts[part_count++] = iovec{headers[count], header_size};
      if (!payload.empty()) {
        parts[part_count++] = iovec{const_cast<char*>(payload.data()), payload.size()};
      }
      total += header_size + payload.size();
      ends[count++] = total;
    }
  }
  std::size_t Total() const { return count == 0 ? 0 : ends[count - 1]; }
  // Frames that lie whole within the first `sent` bytes.
  std::size_t WholeWithin(std::size_t sent) const {
    std::size_t whole = 0;
    while (whole < count && ends[whole] <= sent) ++whole;
    return whole;
  }
};

// One non-blocking sendmsg of the frames. Returns the bytes the kernel took (0 when it would
// block) or the error.
std::size_t SendFrames(int fd, FrameBatch& frames, std::error_code& error) {
  msghdr message{};
  message.msg_iov = frames.parts;
  message.msg_iovlen = frames.part_count;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &message, kSendFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) error = SystemError(errno);
    return 0;
  }
}

// The size of the server frame (unmasked) whose header starts at `header`.
std::size_t FrameSize(const unsigned char* header) {
  const std::size_t length7 = header[1] & 0x7f;
  if (length7 < 126) return 2 + length7;
  if (length7 == 126) return 4 + ((std::size_t{header[2]} << 8) | header[3]);
  std::uint64_t length = 0;
  for (int i = 2; i < 10; ++i) length = (length << 8) | header[i];
  return 10 + static_cast<std::size_t>(length);
}

}  // namespace

std::shared_ptr<Connection> Connection::Make(std::unique_ptr<TakenConnection> taken) {
  return std::shared_ptr<Connection>(new Connection(std::move(taken)));
}

Connection::Connection(std::unique_ptr<TakenConnection> taken)
    : socket_(std::move(taken->socket)),
      executor_(socket_->get_executor()),
      fd_(socket_->native_handle()),
      backlog_(std::move(taken->leftover)) {}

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

asio::awaitable<void> Connection::WaitReadable() {
  if (read_error_ || backlog_offset_ < backlog_.size() || !socket_) co_return;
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
  std::size_t written = 0;
  return WriteBlocking(kOpText, {&text, 1}, written);
}

std::error_code Connection::WriteTexts(std::span<const std::string_view> texts,
                                       std::size_t& written) {
  written = 0;
  while (written < texts.size()) {
    std::span<const std::string_view> run =
        texts.subspan(written, std::min(kMaxFramesPerSend, texts.size() - written));
    std::size_t run_written = 0;
    std::error_code error = WriteBlocking(kOpText, run, run_written);
    written += run_written;
    if (error) return error;
  }
  return {};
}

std::error_code Connection::WriteClose(std::string_view payload) {
  std::string_view cut = payload.substr(0, kMaxControlPayload);
  std::size_t written = 0;
  return WriteBlocking(kOpClose, {&cut, 1}, written);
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

std::error_code Connection::WriteBlocking(std::uint8_t opcode,
                                          std::span<const std::string_view> payloads,
                                          std::size_t& written) {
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
  if (StartWriteLocked(opcode, payloads, result, written) == Start::kDone) return result;
  const std::size_t whole_before = written;
  const std::uint64_t ticket = started_;
  asio::post(executor_, [self = shared_from_this()] { self->AwaitWritable(); });
  while (finished_ < ticket) {
    if (done_.wait_until(lock, deadline()) == std::cv_status::timeout && finished_ < ticket) {
      written = whole_before + PendingFramesSentLocked();
      abandoned_ = true;
      return KeepErrorLocked(Errc::kWriteTimeout);
    }
  }
  if (finished_ != ticket) {  // a later partial write has finished since: this one went out
    written = payloads.size();
    return {};
  }
  written = whole_before + finished_frames_;
  return finished_error_;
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
  std::size_t written = 0;
  if (StartWriteLocked(opcode, {&payload, 1}, result, written) == Start::kDone) co_return result;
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
  if (!wake_) wake_ = std::make_unique<asio::steady_timer>(executor_);
  own_waiting_ = true;
  lock.unlock();
  wake_->expires_at(until);
  (void)co_await wake_->async_wait(kUseAwaitable);
  lock.lock();
  own_waiting_ = false;
}

Connection::Start Connection::StartWriteLocked(std::uint8_t opcode,
                                               std::span<const std::string_view> payloads,
                                               std::error_code& result, std::size_t& written) {
  FrameBatch frames(opcode, payloads);
  std::error_code error;
  const std::size_t sent = SendFrames(fd_, frames, error);
  if (error) {
    written = 0;
    result = KeepErrorLocked(error);
    return Start::kDone;
  }
  if (sent == frames.Total()) {
    written = frames.count;
    if (opcode == kOpClose) KeepErrorLocked(Errc::kCloseSent);
    result = {};
    return Start::kDone;
  }
  // Keep the rest, from the first frame not sent whole.
  written = frames.WholeWithin(sent);
  pending_.clear();
  pending_.reserve(frames.Total() - sent);
  std::size_t at = 0;  // offset of the current part's first byte
  for (std::size_t i = 0; i < frames.part_count; ++i) {
    const iovec& part = frames.parts[i];
    const std::size_t end = at + part.iov_len;
    if (end > sent) {
      const std::size_t skip = sent > at ? sent - at : 0;
      pending_.append(static_cast<const char*>(part.iov_base) + skip, part.iov_len - skip);
    }
    at = end;
  }
  pending_offset_ = 0;
  pending_opcode_ = opcode;
  pending_frames_ = static_cast<std::uint32_t>(frames.count - written);
  pending_first_rest_ = frames.ends[written] - sent;
  busy_ = true;
  abandoned_ = false;
  ++started_;
  return Start::kPending;
}

std::size_t Connection::PendingFramesSentLocked() const {
  // The frames after the first begin with headers of our own writing, so their sizes can be
  // read back from `pending_`.
  std::size_t whole = 0;
  std::size_t end = pending_first_rest_;
  while (whole < pending_frames_ && end <= pending_offset_) {
    ++whole;
    if (whole < pending_frames_) {
      end += FrameSize(reinterpret_cast<const unsigned char*>(pending_.data()) + end);
    }
  }
  return whole;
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
  finished_frames_ =
      static_cast<std::uint32_t>(result ? PendingFramesSentLocked() : pending_frames_);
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
