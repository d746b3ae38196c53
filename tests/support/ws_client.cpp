/*
 * Builds the upgrade request, sends client frames and parses server frames out of the bytes that
 * RawClient keeps. A read first tries to cut a whole frame from the kept bytes and goes to the
 * socket only when that fails, so frames that arrive together come out one by one. Upgrade or
 * Handshake has to come first, as the parser takes whatever follows the response head for frames.
 */
#include "support/ws_client.hpp"

#include <algorithm>
#include <thread>

namespace testing_support {
namespace {

// A whole frame from the front of the bytes `raw` keeps, if one is there.
std::optional<ServerFrame> TakeFrame(RawClient& raw) {
  std::string_view kept = raw.Kept();
  if (kept.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(kept[i]); };
  std::size_t header = 2;
  std::uint64_t length = byte(1) & 0x7f;
  // 126 means that a 2-byte length follows, 127 an 8-byte one, high byte first. The bytes 81 7E 01
  // 00 give a header of 4 and a length of 256.
  if (length >= 126) {
    header = length == 126 ? 4 : 10;
    if (kept.size() < header) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < header; ++i) length = (length << 8) | byte(i);
  }
  const bool masked = (byte(1) & 0x80) != 0;
  if (masked) header += 4;  // servers never mask; such a frame is read, and the test sees it
  // Nothing has been taken yet, so a partial frame stays whole for the next try. Subtracting the
  // header avoids the overflow that adding it to a huge 64-bit length could cause.
  if (kept.size() < header || kept.size() - header < length) return std::nullopt;
  ServerFrame frame;
  frame.first_byte = byte(0);
  frame.masked = masked;
  raw.Take(header);
  frame.payload = raw.Take(static_cast<std::size_t>(length));
  return frame;
}

}  // namespace

std::string UpgradeRequest(std::string_view extra_headers, std::string_view method) {
  std::string request(method);
  request +=
      " /api/web/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  request += kWebSocketKey;
  request += "\r\n";
  request += extra_headers;
  request += "\r\n";
  return request;
}

WsClient::WsClient(std::uint16_t port) : WsClient(port, Options()) {}

WsClient::WsClient(std::uint16_t port, Options options)
    : timeout_(options.timeout), raw_(port, options.timeout, options.receive_buffer) {}

WsClient::WsClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : WsClient(port, Options{.timeout = timeout}) {}

std::optional<RawResponse> WsClient::Upgrade(std::string_view extra_headers,
                                             std::string_view behind, std::string_view method) {
  if (!raw_.Send(UpgradeRequest(extra_headers, method) + std::string(behind))) return std::nullopt;
  // A 101 answer has no body, so frames that arrived right behind the head stay kept for the next
  // frame read.
  return raw_.ReadResponse();
}

bool WsClient::Handshake() {
  std::optional<RawResponse> answer = Upgrade();
  return answer && answer->status == 101;
}

bool WsClient::Join() { return Handshake() && ReadText() == kJoinNotice; }

bool WsClient::SendText(std::string_view text) { return raw_.Send(ClientFrame(text)); }

bool WsClient::SendSlowly(std::string_view bytes, std::chrono::microseconds pause) {
  for (char c : bytes) {
    if (!raw_.Send(std::string_view(&c, 1))) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

std::optional<ServerFrame> ReadServerFrame(RawClient& raw, std::chrono::milliseconds wait) {
  // Fixed once, so a frame that trickles in can't stretch the wait.
  const RawClient::Clock::time_point deadline = RawClient::Clock::now() + wait;
  for (;;) {
    if (std::optional<ServerFrame> frame = TakeFrame(raw)) return frame;
    if (!raw.FillUntil(deadline)) return std::nullopt;
  }
}

std::optional<ServerFrame> WsClient::Read(std::chrono::milliseconds wait) {
  return ReadServerFrame(raw_, wait);
}

std::optional<std::string> WsClient::ReadText() {
  std::optional<ServerFrame> frame = Read();
  // 0x81 is FIN with opcode 1 and no RSV bits. A frame that fails the test has been consumed all
  // the same.
  if (!frame || frame->first_byte != 0x81 || frame->masked) return std::nullopt;
  return std::move(frame->payload);
}

std::optional<ServerFrame> WsClient::ReadMessage(std::chrono::milliseconds wait) {
  const RawClient::Clock::time_point deadline = RawClient::Clock::now() + wait;
  for (;;) {
    // Rounding up turns 0.4 ms left into 1 ms instead of 0. Once the time is over the wait is 0,
    // which still returns a frame already kept.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RawClient::Clock::now());
    std::optional<ServerFrame> frame = Read(std::max(left, std::chrono::milliseconds(0)));
    // Every other opcode, continuation (0) included, is dropped, and the loop goes on within the
    // same deadline.
    if (!frame || frame->Opcode() == 1 || frame->Opcode() == 2 || frame->Opcode() == 8) {
      return frame;
    }
  }
}

}  // namespace testing_support
