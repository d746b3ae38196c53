/*
 * Turns an opcode and a payload into the bytes of one outgoing frame. EncodeFrameHeader picks the
 * length form and fills a caller's buffer; EncodeFrame joins that header and the payload in one
 * string.
 */
#include "websocket/frame_writer.hpp"

namespace websocket {

std::size_t EncodeFrameHeader(std::uint8_t opcode, std::uint64_t payload_length,
                              std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0f));
  if (payload_length <= 125) {
    out[1] = static_cast<std::uint8_t>(payload_length);
    return 2;
  }
  if (payload_length <= 0xffff) {
    // The length goes high byte first: 300 is 0x012c, so out[2] is 1 and out[3] is 44.
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payload_length >> 8);
    out[3] = static_cast<std::uint8_t>(payload_length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) {
    out[2 + i] = static_cast<std::uint8_t>(payload_length >> (56 - 8 * i));
  }
  return 10;
}

std::string EncodeFrame(std::uint8_t opcode, std::string_view payload) {
  std::uint8_t header[kMaxServerFrameHeader];
  std::size_t n = EncodeFrameHeader(opcode, payload.size(), header);
  std::string frame;
  frame.reserve(n + payload.size());
  frame.append(reinterpret_cast<const char*>(header), n);
  frame.append(payload);
  return frame;
}

}  // namespace websocket
