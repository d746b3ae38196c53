/*
 * Pins the exact bytes of server frames: a header in the shortest length form, with the final bit
 * set and no mask, then the payload unchanged.
 */
#include "websocket/frame_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace websocket {
namespace {

std::string Header(std::uint8_t opcode, std::uint64_t length) {
  std::uint8_t out[kMaxServerFrameHeader];
  std::size_t n = EncodeFrameHeader(opcode, length, out);
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST(FrameWriter, UsesTheShortestLengthFormWithFinAndNoMask) {
  // The explicit size keeps the zero byte, at which a string built from the bare literal would
  // end.
  EXPECT_EQ(Header(1, 0), std::string("\x81\x00", 2));
  EXPECT_EQ(Header(1, 125), "\x81\x7d");
  EXPECT_EQ(Header(1, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(Header(2, 65535), std::string("\x82\x7e\xff\xff", 4));
  EXPECT_EQ(Header(1, 65536), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  EXPECT_EQ(Header(8, 2), "\x88\x02");
}

TEST(FrameWriter, EncodeFrameIsHeaderThenPayload) {
  EXPECT_EQ(EncodeFrame(1, "hello"), "\x81\x05hello");
  std::string big(70000, 'x');
  std::string frame = EncodeFrame(1, big);
  // 70000 is above 65535, so the header is 2 + 8 = 10 bytes.
  EXPECT_EQ(frame.size(), 10 + big.size());
  EXPECT_EQ(frame.substr(10), big);
}

}  // namespace
}  // namespace websocket
