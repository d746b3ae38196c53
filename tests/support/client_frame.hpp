// Builders of the frames a WebSocket client sends, for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// The header fields of a client frame.
struct FrameHeader {
  std::uint8_t opcode = 1;
  bool fin = true;
  bool masked = true;
  std::uint8_t rsv = 0;  // RSV bits as they stand in the first byte (0x40, 0x20, 0x10)
  int length_form = 0;   // 0: shortest; 126 or 127: force that extended form
  std::uint32_t mask_key = 0x37fa213d;
};

// A client frame carrying `payload` with `header` (masked with its key unless header.masked is
// false).
inline std::string ClientFrame(std::string_view payload, FrameHeader header = {}) {
  std::string out;
  out.push_back(static_cast<char>((header.fin ? 0x80 : 0) | header.rsv | (header.opcode & 0x0f)));
  const std::uint8_t mask_bit = header.masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  int form = header.length_form;
  if (form == 0) form = n <= 125 ? 0 : n <= 0xffff ? 126 : 127;
  if (form == 0) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (form == 126) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  const char key[4] = {static_cast<char>(header.mask_key >> 24),
                       static_cast<char>(header.mask_key >> 16),
                       static_cast<char>(header.mask_key >> 8), static_cast<char>(header.mask_key)};
  if (header.masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(header.masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return out;
}

inline std::string CloseBody(int code, std::string_view reason = {}) {
  std::string body;
  body.push_back(static_cast<char>(code >> 8));
  body.push_back(static_cast<char>(code));
  body.append(reason);
  return body;
}

inline std::string CloseFrame(int code, std::string_view reason = {}) {
  return ClientFrame(CloseBody(code, reason), {.opcode = 8});
}

}  // namespace testing_support
