/*
 * Runs a state machine over the input: Next() gathers header bytes, StartFrame() checks the length
 * and prepares a buffer, payload pieces are copied and unmasked, and FinishFrame() turns the frame
 * into an event. Data frames append to one buffer and control frames fill another, so a ping
 * between two fragments leaves the message untouched. Progress lives in members, so the input may
 * break off at any byte.
 */
#include "websocket/frame_reader.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "websocket/close.hpp"

namespace websocket {
namespace {

constexpr std::uint64_t kReserveAhead = 4 * 1024;

bool IsControl(std::uint8_t opcode) { return opcode >= 8 && opcode <= 10; }
bool IsData(std::uint8_t opcode) { return opcode == kOpText || opcode == kOpBinary; }

void AddText(std::string& joined, std::string_view text) {
  if (!joined.empty()) joined += ", ";
  joined += text;
}

}  // namespace

FrameReader::Event FrameReader::Next(std::string_view& input) {
  for (;;) {
    switch (state_) {
      case State::kFailed:
        return *failure_;

      case State::kHeader: {
        if (input.empty()) return {};
        // Never takes more than the header still lacks, so payload bytes stay in `input`. A header
        // split across reads goes on where header_have_ stopped.
        std::size_t take = std::min(header_need_ - header_have_, input.size());
        std::copy_n(input.data(), take, header_.data() + header_have_);
        header_have_ += take;
        input.remove_prefix(take);
        if (header_have_ < header_need_) return {};
        if (header_need_ == 2) {
          // The first two bytes settle every header test (RFC 6455 5.2); report violations
          // before waiting for the rest of the header.
          std::uint8_t b0 = header_[0], b1 = header_[1];
          std::uint8_t opcode = b0 & 0x0f;
          bool fin = (b0 & 0x80) != 0;
          std::uint8_t length7 = b1 & 0x7f;
          std::string errors;
          if (b0 & 0x40) AddText(errors, "RSV1 set");
          if (b0 & 0x20) AddText(errors, "RSV2 set");
          if (b0 & 0x10) AddText(errors, "RSV3 set");
          // in_message_ still describes the frames before this one; StartFrame() updates it only
          // after these tests pass.
          if (opcode == kOpContinuation && !in_message_) AddText(errors, "continuation after FIN");
          if (IsData(opcode) && in_message_) AddText(errors, "data before FIN");
          if (!IsControl(opcode) && !IsData(opcode) && opcode != kOpContinuation) {
            AddText(errors, "bad opcode " + std::to_string(opcode));
          }
          if (IsControl(opcode) && length7 > kMaxControlPayload) {
            AddText(errors, "len > 125 for control");
          }
          if (IsControl(opcode) && !fin) AddText(errors, "FIN not set on control");
          if ((b1 & 0x80) == 0) AddText(errors, "bad MASK");
          if (!errors.empty()) {
            Event event;
            event.kind = EventKind::kViolation;
            event.violation = std::move(errors);
            return Fail(std::move(event));
          }
          // The full size is 6 for a length of 5, 8 for the marker 126 and 14 for 127. Being above
          // 2, it also keeps the tests above from running again for this frame.
          header_need_ = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + 4;
          if (header_have_ < header_need_) continue;
        }
        Event event = StartFrame();
        if (event.kind != EventKind::kNeedMore) return event;
        continue;
      }

      case State::kPayload: {
        // Tested before the empty-input check, so a frame without payload, or one whose last byte
        // was just taken, completes without waiting for more input.
        if (remaining_ == 0) {
          Event event = FinishFrame();
          if (event.kind != EventKind::kNeedMore) return event;
          continue;
        }
        if (input.empty()) return {};
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        char* dest;
        if (IsControl(opcode_)) {
          // Fits the buffer: the header tests refused control frames over kMaxControlPayload.
          dest = control_.get() + control_size_;
          control_size_ += take;
        } else {
          std::size_t old = message_.size();
          message_.resize(old + take);
          dest = message_.data() + old;
        }
        std::copy_n(input.data(), take, dest);
        Unmask(dest, take);
        input.remove_prefix(take);
        remaining_ -= take;
        continue;
      }
    }
  }
}

FrameReader::Event FrameReader::StartFrame() {
  fin_ = (header_[0] & 0x80) != 0;
  opcode_ = header_[0] & 0x0f;
  std::uint8_t length7 = header_[1] & 0x7f;
  std::size_t pos = 2;
  std::uint64_t length = length7;
  if (length7 == 126) {
    // Lengths are big-endian: the bytes 0x01 0x00 give 256.
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    pos = 4;
  } else if (length7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    pos = 10;
  }
  std::copy_n(header_.data() + pos, 4, mask_.data());
  mask_pos_ = 0;
  // Made ready for the next frame now; header_ itself keeps its bytes, but everything needed from
  // it has been read.
  header_have_ = 0;
  header_need_ = 2;

  if (length >> 63) {
    Event event;
    event.kind = EventKind::kReadLimit;
    return Fail(std::move(event));
  }
  if (!IsControl(opcode_)) {
    // Only a continuation adds to what is held; a new message replaces it. Subtracting cannot
    // wrap, as accepted frames keep message_ within the bound, whereas adding a huge length could.
    // With a bound of 100 and 60 bytes held, a continuation of 41 exceeds the remaining 40 and
    // fails before its payload is stored.
    std::size_t joined = opcode_ == kOpContinuation ? message_.size() : 0;
    if (length > max_message_bytes_ - joined) {
      Event event;
      event.kind = EventKind::kTooBig;
      return Fail(std::move(event));
    }
    if (opcode_ != kOpContinuation) {
      message_type_ = opcode_;
      message_.clear();
    }
    // Set for data frames only, so a control frame between fragments does not end the message.
    in_message_ = !fin_;
    // Room for what the header announces, but not more than a read brings at once: a header
    // alone must not make every connection hold megabytes.
    message_.reserve(message_.size() +
                     static_cast<std::size_t>(std::min<std::uint64_t>(length, kReserveAhead)));
  } else {
    if (!control_) control_ = std::make_unique<char[]>(kMaxControlPayload);
    control_size_ = 0;
  }
  remaining_ = length;
  state_ = State::kPayload;
  return {};
}

FrameReader::Event FrameReader::FinishFrame() {
  // Set first, so the next call starts on a new header; the close and violation paths override it
  // through Fail().
  state_ = State::kHeader;
  Event event;
  switch (opcode_) {
    case kOpPing:
    case kOpPong:
      event.kind = opcode_ == kOpPing ? EventKind::kPing : EventKind::kPong;
      event.payload = std::string_view(control_.get(), control_size_);
      return event;
    case kOpClose: {
      event.kind = EventKind::kClose;
      event.close_code = kCloseNoStatus;
      if (control_size_ >= 2) {
        auto hi = static_cast<std::uint8_t>(control_[0]);
        auto lo = static_cast<std::uint8_t>(control_[1]);
        // The code is big-endian: 0x03 0xE8 gives 1000.
        int code = (hi << 8) | lo;
        std::string_view reason(control_.get() + 2, control_size_ - 2);
        if (!IsValidReceivedCloseCode(code)) {
          Event bad;
          bad.kind = EventKind::kViolation;
          bad.violation = "bad close code " + std::to_string(code);
          return Fail(std::move(bad));
        }
        if (!base::IsValidUtf8(reason)) {
          Event bad;
          bad.kind = EventKind::kViolation;
          bad.violation = "invalid utf8 payload in close frame";
          return Fail(std::move(bad));
        }
        event.close_code = code;
        event.close_reason = reason;
      }
      // A valid close is final too. No later frame is read, so control_, which the stored reason
      // points into, is not overwritten.
      return Fail(std::move(event));
    }
    default:
      // An empty event is kNeedMore, which Next() takes as a sign to go on with the next header,
      // not to return.
      if (!fin_) return {};  // more fragments follow
      event.kind = EventKind::kMessage;
      event.message_type = message_type_;
      return event;
  }
}

FrameReader::Event FrameReader::Fail(Event event) {
  state_ = State::kFailed;
  // A copy is kept for Next() to repeat, since the caller receives its own.
  failure_ = std::make_unique<Event>(event);
  return event;
}

// The exchange leaves message_ empty and hands over its buffer, so an idle connection does not
// keep the last message's memory.
std::string FrameReader::TakeMessage() { return std::exchange(message_, std::string()); }

void FrameReader::Unmask(char* data, std::size_t n) {
  std::size_t pos = mask_pos_;
  for (std::size_t i = 0; i < n; ++i) {
    // The key repeats every four bytes of the frame, not of the piece. After a first piece of 5
    // bytes mask_pos_ is 1, so the next piece starts with mask_[1].
    data[i] = static_cast<char>(data[i] ^ mask_[(pos + i) & 3]);
  }
  mask_pos_ = (pos + n) & 3;
}

}  // namespace websocket
