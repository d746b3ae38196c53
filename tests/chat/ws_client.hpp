// A WebSocket client for the chat tests, on the raw TCP client: sends the upgrade request and
// hand-made client frames, and reads the server's frames byte by byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/console_capture.hpp"
#include "support/raw_client.hpp"
#include "websocket/frame_test_util.hpp"

namespace chat_test {

using testing_support::RawClient;
using testing_support::RawResponse;
using websocket_test::ClientFrame;
using websocket_test::CloseBody;
using websocket_test::FrameSpec;

inline constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A frame as the server sent it.
struct ServerFrame {
  std::uint8_t first_byte = 0;  // FIN, RSV bits and opcode
  bool masked = false;
  std::string payload;
  int Opcode() const { return first_byte & 0x0f; }
  bool Fin() const { return (first_byte & 0x80) != 0; }
};

inline std::string UpgradeRequest(std::string_view extra_headers = {},
                                  std::string_view method = "GET") {
  std::string request(method);
  request +=
      " /api/web/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  request += kKey;
  request += "\r\n";
  request += extra_headers;
  request += "\r\n";
  return request;
}

class WsClient {
 public:
  explicit WsClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : raw_(port, timeout) {}

  // Sends the upgrade request with `behind` right after it (in the same write) and reads the
  // answer's head.
  std::optional<RawResponse> Upgrade(std::string_view extra_headers = {},
                                     std::string_view behind = {},
                                     std::string_view method = "GET") {
    raw_.Send(UpgradeRequest(extra_headers, method) + std::string(behind));
    return raw_.ReadResponse();
  }
  // Upgrades and reads the join notice that the hub sends every newcomer.
  bool Join() {
    std::optional<RawResponse> answer = Upgrade();
    if (!answer || answer->status != 101) return false;
    return ReadText() == "New User joined the chat";
  }

  bool Send(std::string_view bytes) { return raw_.Send(bytes); }
  bool SendText(std::string_view text) { return raw_.Send(ClientFrame(text)); }

  // The next frame, or nothing when the stream ends or the time-out passes first.
  std::optional<ServerFrame> Read() {
    std::string head = raw_.ReadExactly(2);
    if (head.size() != 2) return std::nullopt;
    ServerFrame frame;
    frame.first_byte = static_cast<std::uint8_t>(head[0]);
    frame.masked = (head[1] & 0x80) != 0;
    std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7f;
    if (length >= 126) {
      std::string ext = raw_.ReadExactly(length == 126 ? 2 : 8);
      length = 0;
      for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    frame.payload = raw_.ReadExactly(static_cast<std::size_t>(length));
    if (frame.payload.size() != length) return std::nullopt;
    return frame;
  }
  // The payload of the next frame when it is a final text frame.
  std::optional<std::string> ReadText() {
    std::optional<ServerFrame> frame = Read();
    if (!frame || frame->first_byte != 0x81 || frame->masked) return std::nullopt;
    return frame->payload;
  }

  RawClient& Raw() { return raw_; }

 private:
  RawClient raw_;
};

// The console as lines, with the hub's "." (written without a newline at the start of each of its
// cycles) taken off the front of the line it ran into.
class ChatConsole {
 public:
  std::vector<std::string> Lines() {
    std::vector<std::string> lines = capture_.Lines();
    for (std::string& line : lines) line.erase(0, line.find_first_not_of('.'));
    return lines;
  }
  int Count(std::string_view line) {
    int n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }
  // Waits until `line` has been written at least `count` times.
  bool WaitFor(std::string_view line, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Count(line) >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The index of the first line equal to `line` at or after `from`, or -1.
  int IndexOf(std::string_view line, int from = 0) {
    std::vector<std::string> lines = Lines();
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i] == line) return i;
    }
    return -1;
  }
  void Clear() { capture_.Clear(); }
  std::string Text() { return capture_.Text(); }

 private:
  testing_support::ConsoleCapture capture_;
};

}  // namespace chat_test
