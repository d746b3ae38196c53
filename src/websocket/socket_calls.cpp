/*
 * Wraps send, sendmsg and recv in calls that never wait. Each retries on EINTR and keeps a full or
 * empty socket apart from a failure, which the two transfer calls hand back as an error code.
 * Received bytes land in a per-thread buffer, so the next receive on that thread overwrites them.
 */
#include "websocket/socket_calls.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace websocket {
namespace {

// Without MSG_NOSIGNAL, writing to a closed peer raises SIGPIPE, which ends the process by
// default; with it the call fails with EPIPE.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

std::error_code SystemError(int error) { return {error, std::system_category()}; }

char* ReceiveBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReceiveBufferBytes]);
  return buffer.get();
}

std::size_t SendSome(int fd, iovec* parts, std::size_t count, std::error_code& error) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  for (;;) {
    // One piece needs no vector, and the kernel's plain send path is the shorter one.
    ssize_t n = count == 1 ? ::send(fd, parts[0].iov_base, parts[0].iov_len, kSendFlags)
                           : ::sendmsg(fd, &message, kSendFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) error = SystemError(errno);
    return 0;
  }
}

ReceiveResult ReceiveSome(int fd, std::size_t& n, std::error_code& error) {
  for (;;) {
    ssize_t got = ::recv(fd, ReceiveBuffer(), kReceiveBufferBytes, MSG_DONTWAIT);
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      return ReceiveResult::kBytes;
    }
    if (got == 0) return ReceiveResult::kEnd;
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return ReceiveResult::kWouldBlock;
    error = SystemError(errno);
    return ReceiveResult::kFailed;
  }
}

bool SocketReadable(int fd) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // End of stream (0) and hard errors count as readable, so the caller's next receive reports
  // them.
  return n >= 0 || !WouldBlock(errno);
}

}  // namespace websocket
