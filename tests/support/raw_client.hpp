// A blocking TCP client on 127.0.0.1 that speaks raw bytes, for tests of the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// One HTTP response as read from the wire.
struct RawResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string raw;  // every byte of the response, head and body

  // The value of the first header named `name` (letter case ignored), if any.
  std::optional<std::string> Header(std::string_view name) const;
  // How many header lines are named `name` (letter case ignored).
  int CountHeader(std::string_view name) const;
};

// Each blocking read waits at most the receive time-out given to the constructor; a read that
// times out returns what it has (ReadSome: an empty text). Bytes read past one response are
// kept for the next read, so pipelined answers can be read one by one.
class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  // `receive_buffer`, when not 0, is the SO_RCVBUF size set before connecting.
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds receive_timeout = std::chrono::seconds(5),
                     int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Sends all of `bytes`; false when the connection refuses them.
  bool Send(std::string_view bytes);
  // The bytes kept from an earlier read, else the bytes of one read: empty at end of stream,
  // on an error or after the time-out.
  std::string ReadSome();
  // Exactly `n` bytes, or fewer when the stream ends or the time-out passes first.
  std::string ReadExactly(std::size_t n);
  // One whole response: the head, then a body of Content-Length bytes (none without the
  // header). With `no_body` (the answer to a HEAD request) no body is read whatever the
  // headers say; 1xx, 204 and 304 answers never have one. Nothing when the stream ends, fails
  // or times out before the response is complete.
  std::optional<RawResponse> ReadResponse(bool no_body = false);
  // Everything until the peer closes (or the time-out passes between two reads).
  std::string ReadUntilClosed();
  // True when the peer has closed the connection (end of stream or reset) within `timeout`;
  // bytes that arrive meanwhile are discarded.
  bool IsClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the sending side (the server then reads end of stream).
  void ShutdownWrite();
  // Closes the connection with a reset (SO_LINGER with a time of 0).
  void Reset();
  // Closes the connection normally.
  void Close();
  // True once a read has met the end of the stream or an error from the peer.
  bool PeerClosed() const { return peer_closed_; }

  // For readers of other protocols on this connection: one read into the kept bytes, waiting at
  // most until `deadline`; false at end of stream, on an error or at the deadline.
  bool FillUntil(Clock::time_point deadline);
  // The bytes read and not yet taken.
  std::string_view Kept() const { return pending_; }
  // Takes the first `n` kept bytes (at most as many as are kept).
  std::string Take(std::size_t n);

 private:
  // Reads once into `pending_`; false at end of stream, on an error or after the time-out.
  bool Fill() { return FillUntil(Clock::now() + receive_timeout_); }

  int fd_ = -1;
  std::chrono::milliseconds receive_timeout_;
  bool peer_closed_ = false;
  std::string pending_;
};

}  // namespace testing_support
