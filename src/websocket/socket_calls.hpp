// The non-blocking system calls of a WebSocket link on its socket, and how their errors read.
//
// None of them waits: a socket that cannot take or give bytes now says so, and the caller waits
// for readiness through Asio. Safe on any thread; the receive buffer is the calling thread's.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <system_error>

namespace websocket {

// Parts of one gather write at most (a header and a payload per frame); IOV_MAX is 1024.
inline constexpr std::size_t kMaxSendParts = 256;

// The size of ReceiveBuffer().
inline constexpr std::size_t kReceiveBufferBytes = 64 * 1024;

std::error_code SystemError(int error);

// One receive buffer per thread, shared by the thread's connections: a connection keeps nothing
// of it across a suspension, so an idle connection holds no read buffer of its own.
char* ReceiveBuffer();

// One gather write of `parts` without waiting: the bytes taken, 0 when the socket is full. A
// failure sets `error` (not touched otherwise) and returns 0. EINTR is retried.
std::size_t SendSome(int fd, iovec* parts, std::size_t count, std::error_code& error);

enum class ReceiveResult { kBytes, kWouldBlock, kEnd, kFailed };

// One read into ReceiveBuffer() without waiting; on kBytes `n` holds how many, on kFailed
// `error` holds why. EINTR is retried.
ReceiveResult ReceiveSome(int fd, std::size_t& n, std::error_code& error);

// True when bytes wait to be read or the socket has ended or failed. Consumes nothing.
bool SocketReadable(int fd);

}  // namespace websocket
