/*
 * Decodes a chunked body that arrives in pieces of any size, handling the framing byte by byte and
 * the data in runs. The state, the bytes left in the current chunk and the running total outlast
 * each Feed call, so input may be split even inside a size line or a CRLF. Data, extensions and
 * trailers draw on one shared limit. Every ending goes through Stop, which stores the final state,
 * and later calls repeat that result and consume nothing.
 */
#include "http/chunked_body.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace http {
namespace {

using ascii::HexValue;

}  // namespace

ChunkedDecoder::Result ChunkedDecoder::Stop(State state, std::size_t consumed,
                                            std::string_view reason) {
  state_ = state;
  reason_ = reason;
  Result r;
  r.consumed = consumed;
  r.reason = reason;
  r.status = state == State::kDone     ? Status::kDone
             : state == State::kFailed ? Status::kFailed
                                       : Status::kTooLarge;
  return r;
}

bool ChunkedDecoder::Count(std::size_t n) {
  // total_ stays at or below limit_, so the subtraction cannot wrap, whereas total_ + n could.
  // With a limit of 10 and a total of 8, n = 2 passes; n = 3 is refused and leaves the total at 8.
  if (n > limit_ - total_) return false;
  total_ += n;
  return true;
}

// The whole state machine in one switch, as its states read best side by side (the one long
// function here by design).
ChunkedDecoder::Result ChunkedDecoder::Feed(std::string_view input, std::string& body) {
  switch (state_) {
    case State::kDone:
      return Stop(State::kDone, 0);
    case State::kFailed:
      return Stop(State::kFailed, 0, reason_);
    case State::kTooLarge:
      return Stop(State::kTooLarge, 0);
    default:
      break;
  }
  std::size_t i = 0;
  while (i < input.size()) {
    char c = input[i];
    switch (state_) {
      case State::kSizeStart:
      case State::kSize: {
        int v = HexValue(c);
        if (v >= 0) {
          // Digits accumulate from the left: "1a" gives 1, then 1 * 16 + 10 = 26. The previous
          // chunk's data has run remaining_ down to 0, so the next size starts clean.
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
          // A size past the limit can never be served: stop before the digits overflow.
          if (remaining_ > limit_ - total_) return Stop(State::kTooLarge, i + 1);
          state_ = State::kSize;
          ++i;
          break;
        }
        // A size line needs at least one digit, so a leading CR or ';' fails here.
        if (state_ == State::kSizeStart) {
          return Stop(State::kFailed, i, "empty hex number for chunk length");
        }
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kExtension;  // chunk-ext, after optional whitespace (RFC 9112 7.1.1)
          if (!Count(1)) return Stop(State::kTooLarge, i + 1);
        } else {
          return Stop(State::kFailed, i, "cannot parse chunk size: unexpected char");
        }
        ++i;
        break;
      }
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          return Stop(State::kFailed, i, "cannot find crlf at the end of chunk size");
        } else if (!Count(1)) {
          return Stop(State::kTooLarge, i + 1);
        }
        ++i;
        break;
      case State::kSizeLf:
        if (c != '\n') return Stop(State::kFailed, i, "cannot find crlf at the end of chunk size");
        ++i;
        // A chunk of size 0 is the last one, and only trailers and the closing blank line follow.
        if (remaining_ == 0) {
          state_ = State::kTrailerStart;
        } else {
          // Checked again: an extension after the digits has counted toward the limit since.
          if (remaining_ > limit_ - total_) return Stop(State::kTooLarge, i);
          // The whole chunk is charged before its data arrives, so the data state appends without
          // further checks.
          total_ += static_cast<std::size_t>(remaining_);
          state_ = State::kData;
        }
        break;
      case State::kData: {
        // remaining_ is above 0 in this state, so each pass makes progress. With 26 bytes due and
        // 10 at hand, 10 are appended and 16 stay due for the next Feed.
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - i));
        body.append(input.substr(i, n));
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
      case State::kDataLf:
        if (c != (state_ == State::kDataCr ? '\r' : '\n')) {
          return Stop(State::kFailed, i, "cannot find crlf at the end of chunk");
        }
        state_ = state_ == State::kDataCr ? State::kDataLf : State::kSizeStart;
        ++i;
        break;
      case State::kTrailerStart:
        if (c == '\r') {
          state_ = State::kFinalLf;
          ++i;
          break;
        }
        // This byte begins a trailer line and is not consumed yet; falling through lets the
        // trailer state check and count it like the rest.
        state_ = State::kTrailer;
        [[fallthrough]];
      case State::kTrailer:
        if (c == '\r') {
          state_ = State::kTrailerLf;
        } else if (c == '\n') {
          return Stop(State::kFailed, i, "cannot find crlf at the end of trailer");
        } else if (!Count(1)) {
          return Stop(State::kTooLarge, i + 1);
        }
        ++i;
        break;
      case State::kTrailerLf:
        if (c != '\n') return Stop(State::kFailed, i, "cannot find crlf at the end of trailer");
        state_ = State::kTrailerStart;
        ++i;
        break;
      case State::kFinalLf:
        if (c != '\n') return Stop(State::kFailed, i, "cannot find crlf at the end of trailers");
        // Bytes after the final LF are not consumed and stay with the caller.
        return Stop(State::kDone, i + 1);
      default:
        break;
    }
  }
  // The input ran out before the body ended; all of it was consumed and decoding resumes from
  // state_.
  Result r;
  r.consumed = i;
  return r;
}

}  // namespace http
