// A blocking WebSocket client on the raw TCP client, for the chat, fault and soak tests.
//
// It speaks just enough RFC 6455 to join the chat room and to misbehave on purpose: it sends the
// upgrade request and hand-made client frames (whole, cut anywhere, or byte by byte), reads the
// server's frames, and can stop reading, shrink its receive buffer, or reset its link. One thread
// uses a client at a time, except that one thread may send while another reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/client_frame.hpp"
#include "support/console_capture.hpp"
#include "support/raw_client.hpp"

namespace testing_support {

// The handshake key every client sends, and the accept value the server must answer it with.
inline constexpr std::string_view kWebSocketKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kWebSocketAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
inline constexpr std::string_view kJoinNotice = "New User joined the chat";

// The chat endpoint's upgrade request, with `extra_headers` (whole lines) before its end.
std::string UpgradeRequest(std::string_view extra_headers = {}, std::string_view method = "GET");

// A frame as the server sent it.
struct ServerFrame {
  std::uint8_t first_byte = 0;  // FIN, RSV bits and opcode
  bool masked = false;
  std::string payload;
  int Opcode() const { return first_byte & 0x0f; }
  bool Fin() const { return (first_byte & 0x80) != 0; }
};

// The next whole frame the server sent on `raw`, or nothing when the link ends, fails or `wait`
// passes first (a frame cut off by the wait stays in `raw` for the next call). For links whose
// handshake was made elsewhere; a WsClient reads through it too.
std::optional<ServerFrame> ReadServerFrame(
    RawClient& raw, std::chrono::milliseconds wait = std::chrono::seconds(10));

class WsClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout = std::chrono::seconds(10);  // default wait of each read
    int receive_buffer = 0;  // SO_RCVBUF set before connecting; 0 keeps the system's size
  };

  // Connects to 127.0.0.1:`port`; nothing is sent yet.
  explicit WsClient(std::uint16_t port);
  WsClient(std::uint16_t port, Options options);
  WsClient(std::uint16_t port, std::chrono::milliseconds timeout);

  // Sends the upgrade request with `behind` right after it (in the same write) and reads the
  // answer's head. Nothing when no whole answer comes.
  std::optional<RawResponse> Upgrade(std::string_view extra_headers = {},
                                     std::string_view behind = {}, std::string_view method = "GET");
  // Upgrades; true when the server switched protocols (the join notice is not read).
  bool Handshake();
  // Upgrades and reads the join notice that the hub sends every newcomer.
  bool Join();

  bool Send(std::string_view bytes) { return raw_.Send(bytes); }
  bool SendText(std::string_view text);
  // Sends `bytes` one at a time, pausing `pause` between them.
  bool SendSlowly(std::string_view bytes, std::chrono::microseconds pause);

  // The next whole frame, or nothing when the link ends, fails or the wait passes first (a frame
  // cut off by the wait stays buffered for the next call).
  std::optional<ServerFrame> Read() { return Read(timeout_); }
  std::optional<ServerFrame> Read(std::chrono::milliseconds wait);
  // The payload of the next frame when it is a final, unmasked text frame.
  std::optional<std::string> ReadText();
  // The next text, binary or close frame; pings and pongs before it are skipped.
  std::optional<ServerFrame> ReadMessage() { return ReadMessage(timeout_); }
  std::optional<ServerFrame> ReadMessage(std::chrono::milliseconds wait);

  // True once a read has found the link ended by the server (end of stream or an error).
  bool PeerClosed() const { return raw_.PeerClosed(); }
  void Close() { raw_.Close(); }
  // Closes with a reset (RST) instead of the normal end of stream.
  void Reset() { raw_.Reset(); }
  RawClient& Raw() { return raw_; }

 private:
  std::chrono::milliseconds timeout_;
  RawClient raw_;
};

// Closes chat clients and waits until the hub has unregistered each. A test ends this way so that
// its server is not torn down while the process-wide hub still hands work back to the server's
// threads for these connections.
template <typename... Clients>
bool LeaveRoom(ConsoleCapture& console, Clients&... clients) {
  const int before = console.CountLines("Unregistered Connection");
  (clients.Close(), ...);
  return console.WaitForLine("Unregistered Connection", std::chrono::seconds(10),
                             before + static_cast<int>(sizeof...(clients)));
}

}  // namespace testing_support
