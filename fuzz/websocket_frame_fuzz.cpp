// Feeds arbitrary bytes to the WebSocket frame reader, whole and in small pieces.
//
// Frames arrive in pieces of any size, so the events must not depend on how the bytes were cut.
// Each event must also keep the reader's promises: control payloads within 125 bytes, messages
// within the bound, only acceptable close codes with UTF-8 reasons, and final events that repeat
// without consuming anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "require.hpp"
#include "base/utf8.hpp"
#include "websocket/close.hpp"
#include "websocket/frame.hpp"
#include "websocket/frame_reader.hpp"

namespace {

using websocket::FrameReader;
using Kind = FrameReader::EventKind;

struct Seen {
  Kind kind = Kind::kNeedMore;
  int type = 0;
  std::string payload;
  int code = 0;
  std::string reason;
  std::string violation;
  bool operator==(const Seen&) const = default;
};

bool IsFinal(Kind kind) {
  return kind == Kind::kClose || kind == Kind::kViolation || kind == Kind::kTooBig ||
         kind == Kind::kReadLimit;
}

// Reads every event from `input`, handed over `piece` bytes at a time.
std::vector<Seen> ReadAll(std::string_view input, std::size_t piece, std::size_t limit) {
  FrameReader reader(limit);
  std::vector<Seen> seen;
  std::size_t offset = 0;
  while (offset < input.size()) {
    std::string_view chunk = input.substr(offset, piece);
    offset += chunk.size();
    while (true) {
      const std::size_t before = chunk.size();
      FrameReader::Event event = reader.Next(chunk);
      if (event.kind == Kind::kNeedMore) {
        FUZZ_REQUIRE(chunk.empty());
        break;
      }
      Seen s;
      s.kind = event.kind;
      switch (event.kind) {
        case Kind::kMessage:
          FUZZ_REQUIRE(event.message_type == websocket::kOpText ||
                       event.message_type == websocket::kOpBinary);
          s.type = event.message_type;
          s.payload = reader.TakeMessage();
          FUZZ_REQUIRE(s.payload.size() <= limit);
          break;
        case Kind::kPing:
        case Kind::kPong:
          FUZZ_REQUIRE(event.payload.size() <= websocket::kMaxControlPayload);
          s.payload = event.payload;
          break;
        case Kind::kClose:
          FUZZ_REQUIRE(event.close_code == websocket::kCloseNoStatus ||
                       websocket::IsValidReceivedCloseCode(event.close_code));
          FUZZ_REQUIRE(base::IsValidUtf8(event.close_reason));
          FUZZ_REQUIRE(event.close_reason.size() <= websocket::kMaxControlPayload - 2);
          s.code = event.close_code;
          s.reason = event.close_reason;
          break;
        case Kind::kViolation:
          FUZZ_REQUIRE(!event.violation.empty());
          s.violation = event.violation;
          break;
        default:
          break;
      }
      seen.push_back(s);
      if (IsFinal(event.kind)) {
        std::string_view rest = chunk;
        FrameReader::Event again = reader.Next(rest);
        FUZZ_REQUIRE(again.kind == event.kind && rest.size() == chunk.size());
        return seen;
      }
      // A non-final event is a whole frame, which takes at least its 2-byte header, but a frame
      // may have begun in an earlier piece.
      FUZZ_REQUIRE(chunk.size() <= before);
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the piece size, the second the message bound.
  const std::size_t piece = static_cast<std::size_t>(data[0] % 16) + 1;
  const std::size_t limit = data[1] < 128 ? websocket::kMaxMessageBytes : std::size_t{data[1]} * 8;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<Seen> whole = ReadAll(input, std::max<std::size_t>(input.size(), 1), limit);
  std::vector<Seen> pieces = ReadAll(input, piece, limit);
  FUZZ_REQUIRE(whole == pieces);
  return 0;
}
