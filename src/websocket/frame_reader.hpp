// The incremental reader of frames sent by a client (RFC 6455 5).
//
// Bytes go in as they arrive, in pieces of any size; events come out one at a time. The reader
// joins the fragments of a message, unmasks payloads, checks every frame header, parses close
// payloads, and keeps the message size bound. It does no I/O and sends nothing: the caller answers
// pings, close frames and violations. One reader per connection, used by one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "websocket/frame.hpp"

namespace websocket {

class FrameReader {
 public:
  enum class EventKind {
    kNeedMore,  // all input was used up; nothing is complete yet
    kMessage,   // a whole text or binary message: `message_type`, payload via TakeMessage()
    kPing,      // a ping with `payload`
    kPong,      // a pong with `payload`
    kClose,  // a valid close frame: `close_code` (1005 for a payload under 2 bytes), `close_reason`
    kViolation,  // a protocol violation; `violation` holds the failed tests' texts joined by ", "
    kTooBig,     // the message under way would exceed the size bound
    kReadLimit,  // a frame length with the top bit of its 64-bit form set
  };

  struct Event {
    EventKind kind = EventKind::kNeedMore;
    int message_type = 0;
    std::string_view payload;       // kPing, kPong: valid until the next call of Next()
    int close_code = 0;             // kClose
    std::string_view close_reason;  // kClose: valid until the next call of Next()
    std::string violation;          // kViolation
  };

  // `max_message_bytes` bounds a message, all fragments joined.
  explicit FrameReader(std::size_t max_message_bytes = kMaxMessageBytes)
      : max_message_bytes_(max_message_bytes) {}

  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Consumes bytes from the front of `input` until one event is complete (the bytes behind it stay
  // in `input`) or `input` is used up (kNeedMore). kClose, kViolation, kTooBig and kReadLimit are
  // final: every later call returns the same event again and consumes nothing.
  Event Next(std::string_view& input);

  // Moves out the payload of the message that the last kMessage event reported.
  std::string TakeMessage();

 private:
  enum class State { kHeader, kPayload, kFailed };

  Event StartFrame();   // the header is complete: check it and set up the payload
  Event FinishFrame();  // the payload is complete
  Event Fail(Event event);
  void Unmask(char* data, std::size_t n);

  std::size_t max_message_bytes_;
  State state_ = State::kHeader;
  // The final event, once failed. Kept apart (like the control payload below) so that the many
  // connections that never fail or ping carry neither.
  std::unique_ptr<Event> failure_;

  // Header of the current frame.
  std::array<std::uint8_t, kMaxFrameHeader> header_{};
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 2;
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  std::array<std::uint8_t, 4> mask_{};
  std::size_t mask_pos_ = 0;
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come

  // The message under way (data frames) and the current control frame's payload.
  bool in_message_ = false;  // a fragmented message has started and not yet ended
  int message_type_ = 0;
  std::string message_;
  std::unique_ptr<char[]> control_;  // kMaxControlPayload bytes, made at the first control frame
  std::size_t control_size_ = 0;
};

}  // namespace websocket
