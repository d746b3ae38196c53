// The send side of a connection on its own thread: frames straight to the socket while nothing
// waits, the send queue while the socket is behind, and the queue's bounds.
#include <cerrno>
#include <utility>

#include "websocket/connection.hpp"
#include "websocket/limits.hpp"
#include "websocket/socket_calls.hpp"

namespace websocket {

void Connection::Deliver(std::span<const SharedText* const> texts, std::string_view frames,
                         FailureListener* listener) {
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
      if (!frames.empty()) {
        parts[count++] = iovec{const_cast<char*>(frames.data()), frames.size()};
        total = frames.size();
        end = texts.size();
      }
      for (; end < texts.size() && count + 2 <= kMaxSendParts; ++end) {
        std::string_view header = texts[end]->Header();
        std::string_view payload = texts[end]->Payload();
        parts[count++] = iovec{const_cast<char*>(header.data()), header.size()};
        if (!payload.empty())
          parts[count++] = iovec{const_cast<char*>(payload.data()), payload.size()};
        total += header.size() + payload.size();
      }
      const std::size_t sent = SendParts(parts, count);
      if (failed_) return;
      if (sent < total) return QueueUnsent(texts, at, sent);
      at = end;
    }
  }
  QueueUnsent(texts, at, 0);
}

void Connection::Delivered(std::span<const SharedText* const> texts, std::size_t frames_size,
                           ssize_t result, FailureListener* listener) {
  if (listener) listener_ = listener;
  if (result < 0) {
    const int error = static_cast<int>(-result);
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) return Fail(SystemError(error));
    result = 0;
  }
  const auto sent = static_cast<std::size_t>(result);
  if (sent < frames_size) QueueUnsent(texts, 0, sent);
}

void Connection::QueueUnsent(std::span<const SharedText* const> texts, std::size_t at,
                             std::size_t sent) {
  // The frame cut short goes first, with what of it went out; a failure on the way (the queue's
  // bounds) ends writing, and nothing may follow a frame cut short.
  for (; at < texts.size(); ++at) {
    const std::size_t size = texts[at]->FrameSize();
    if (sent < size) break;
    sent -= size;
  }
  for (; at < texts.size() && !failed_; ++at) {
    Enqueue(*texts[at], sent);
    sent = 0;
  }
}

std::size_t Connection::SendParts(iovec* parts, std::size_t count) {
  std::error_code error;
  const std::size_t sent = SendSome(fd_, parts, count, error);
  if (error) Fail(error);
  return sent;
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

}  // namespace websocket
