// A blocking WebSocket client over a raw TCP socket on 127.0.0.1, for fault and soak tests.
//
// It speaks just enough RFC 6455 to join the chat room and to misbehave on purpose: it sends
// masked frames (whole, cut anywhere, or byte by byte), reads the server's unmasked frames, and
// can stop reading, shrink its receive buffer, or reset its link. One thread uses a client at a
// time, except that one thread may send while another reads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace fault {

// One frame as the server sent it.
struct WsFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  std::string payload;
};

// A frame as a client sends it: masked (unless `masked` is false) with a random key.
inline std::string EncodeClientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                                     bool masked = true) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  if (!masked) {
    out.append(payload);
    return out;
  }
  char key[4];
  const std::uint32_t bits = random();
  std::memcpy(key, &bits, 4);
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

class WsClient {
 public:
  struct Options {
    int receive_buffer = 0;  // SO_RCVBUF set before connecting; 0 keeps the system's size
    std::chrono::milliseconds timeout = std::chrono::seconds(10);  // for the handshake
  };

  WsClient() = default;
  ~WsClient() { Close(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and completes the handshake on `path`. False (and closed) on any failure.
  bool Connect(std::uint16_t port, Options options, std::string_view path = "/api/web/ws") {
    Close();
    closed_by_peer_ = false;
    buffer_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (options.receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                   sizeof options.receive_buffer);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return false;
    }
    std::string request = "GET " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!SendRaw(request)) return false;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) {
        Close();
        return false;
      }
    }
    const bool switched = buffer_.rfind("HTTP/1.1 101 ", 0) == 0;
    handshake_ = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    if (!switched) Close();
    return switched;
  }
  bool Connect(std::uint16_t port) { return Connect(port, Options{}); }

  bool Connected() const { return fd_ >= 0; }
  // True once a read has found the link ended by the server (end of stream or an error).
  bool PeerClosed() const { return closed_by_peer_; }
  int Fd() const { return fd_; }
  const std::string& HandshakeAnswer() const { return handshake_; }

  // Sends every byte; false when the link refuses them.
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool SendText(std::string_view text) { return SendRaw(EncodeClientFrame(1, text)); }
  // Sends `bytes` one at a time, pausing `pause` between them.
  bool SendSlowly(std::string_view bytes, std::chrono::microseconds pause) {
    for (char c : bytes) {
      if (!SendRaw(std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(pause);
    }
    return true;
  }

  // The next whole frame from the server, or nothing when the link ends, fails or `timeout`
  // passes first (a frame cut off by the time-out stays buffered for the next call).
  std::optional<WsFrame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (std::optional<WsFrame> frame = TakeFrame()) return frame;
      if (!Fill(deadline)) return std::nullopt;
    }
  }
  // The next text or binary message, skipping control frames other than close (a close frame is
  // returned as it is).
  std::optional<WsFrame> ReadMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<WsFrame> frame = ReadFrame(std::max(left, std::chrono::milliseconds(0)));
      if (!frame || frame->opcode == 1 || frame->opcode == 2 || frame->opcode == 8) return frame;
    }
  }

  // True when the server ends the link (end of stream or reset) within `timeout`; frames that
  // arrive meanwhile are dropped.
  bool WaitClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      buffer_.clear();
      if (!Fill(deadline)) return closed_by_peer_;
    }
  }

  // Closes with a reset (RST) instead of the normal end of stream.
  void Reset() {
    if (fd_ < 0) return;
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Reads once into the buffer; false at end of stream, on an error or after the deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_by_peer_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // A whole frame from the front of the buffer, if one is there.
  std::optional<WsFrame> TakeFrame() {
    if (buffer_.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
    std::size_t header = 2;
    std::uint64_t length = byte(1) & 0x7f;
    if (length == 126) {
      header = 4;
      if (buffer_.size() < header) return std::nullopt;
      length = (std::uint64_t{byte(2)} << 8) | byte(3);
    } else if (length == 127) {
      header = 10;
      if (buffer_.size() < header) return std::nullopt;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    }
    if (byte(1) & 0x80) header += 4;  // servers never mask, but read it anyway
    if (buffer_.size() < header + length) return std::nullopt;
    WsFrame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0f;
    frame.payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    return frame;
  }

  int fd_ = -1;
  bool closed_by_peer_ = false;
  std::string buffer_;
  std::string handshake_;
};

}  // namespace fault
