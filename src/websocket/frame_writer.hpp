// Frames as the server sends them: final (FIN set), unmasked, never compressed, with the payload
// length in the shortest form RFC 6455 5.2 allows. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace websocket {

// Bytes of the longest header this writer produces: 2 and a 64-bit length.
inline constexpr std::size_t kMaxServerFrameHeader = 10;

// Writes the header of a final unmasked frame with `opcode` and `payload_length` into `out`
// (room for kMaxServerFrameHeader bytes) and returns the number of bytes written.
std::size_t EncodeFrameHeader(std::uint8_t opcode, std::uint64_t payload_length, std::uint8_t* out);

// The whole frame: header and payload.
std::string EncodeFrame(std::uint8_t opcode, std::string_view payload);

}  // namespace websocket
