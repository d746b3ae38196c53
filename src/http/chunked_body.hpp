// The decoder of the chunked transfer coding (RFC 9112 7.1), trailers included.
//
// A byte-level state machine with no socket: feed it the bytes as they arrive, in pieces of any
// size, and it appends the chunk data to the body. Trailer fields are read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/limits.hpp"

namespace http {

class ChunkedDecoder {
 public:
  enum class Status {
    kNeedMore,  // every byte fed was used; the body goes on
    kDone,      // the last chunk and the trailers are complete
    kFailed,    // the coding is malformed; `reason` says why
    kTooLarge,  // the chunks (with extensions and trailers) add up to more than the limit
  };
  struct [[nodiscard]] Result {
    Status status = Status::kNeedMore;
    std::size_t consumed = 0;  // bytes of the input used; on kDone the rest belongs to the next
                               // request
    std::string_view reason;   // kFailed: a fixed text
  };

  // `limit` bounds the data, chunk extensions and trailers together, in bytes.
  explicit ChunkedDecoder(std::size_t limit = kMaxBodyBytes) : limit_(limit) {}

  // Decodes `input`, appending chunk data to `body`. After kDone, kFailed or kTooLarge, further
  // calls return the same outcome and consume nothing.
  Result Feed(std::string_view input, std::string& body);

 private:
  enum class State {
    kSizeStart,     // first hex digit of a chunk size
    kSize,          // further hex digits
    kExtension,     // after the size, up to the CR
    kSizeLf,        // the LF after the size line's CR
    kData,          // chunk data
    kDataCr,        // the CR after chunk data
    kDataLf,        // the LF after chunk data
    kTrailerStart,  // start of a trailer line, or the CR of the empty line
    kTrailer,       // inside a trailer line, up to its CR
    kTrailerLf,     // the LF of a trailer line
    kFinalLf,       // the LF of the empty line that ends the body
    kDone,
    kFailed,
    kTooLarge,
  };

  Result Stop(State state, std::size_t consumed, std::string_view reason = {});
  bool Count(std::size_t n);  // adds n bytes to the total; false when it passes the limit

  std::size_t limit_;
  std::size_t total_ = 0;
  std::uint64_t remaining_ = 0;  // data bytes left of the current chunk (or its size so far)
  State state_ = State::kSizeStart;
  std::string_view reason_;
};

}  // namespace http
