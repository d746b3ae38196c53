// Feeds arbitrary bytes to the chunked body decoder, whole and in two pieces.
//
// The decoder is a state machine fed as bytes arrive, so the outcome must not depend on where the
// input was cut: the same status, the same body, the same reason and, when done, the same number
// of bytes used. A small limit makes the size checks reachable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked_body.hpp"
#include "require.hpp"

namespace {

using http::ChunkedDecoder;

struct Outcome {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::kNeedMore;
  std::size_t consumed = 0;
  std::string reason;
  std::string body;
};

Outcome Decode(std::size_t limit, std::string_view input, std::size_t cut) {
  ChunkedDecoder decoder(limit);
  Outcome out;
  ChunkedDecoder::Result first = decoder.Feed(input.substr(0, cut), out.body);
  FUZZ_REQUIRE(first.consumed <= cut);
  out.status = first.status;
  out.consumed = first.consumed;
  out.reason = first.reason;
  if (first.status == ChunkedDecoder::Status::kNeedMore) {
    FUZZ_REQUIRE(first.consumed == cut);
    ChunkedDecoder::Result second = decoder.Feed(input.substr(cut), out.body);
    FUZZ_REQUIRE(second.consumed <= input.size() - cut);
    out.status = second.status;
    out.consumed += second.consumed;
    out.reason = second.reason;
  }
  // A finished decoder stays finished and takes nothing more.
  if (out.status != ChunkedDecoder::Status::kNeedMore) {
    std::string more;
    ChunkedDecoder::Result after = decoder.Feed("0\r\n\r\n", more);
    FUZZ_REQUIRE(after.status == out.status && after.consumed == 0 && more.empty());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the limit, the second the cut.
  const std::size_t limit = data[0] < 128 ? http::kMaxBodyBytes : std::size_t{data[0]} * 4;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = input.empty() ? 0 : data[1] % (input.size() + 1);

  Outcome whole = Decode(limit, input, input.size());
  Outcome split = Decode(limit, input, cut);
  FUZZ_REQUIRE(whole.status == split.status);
  FUZZ_REQUIRE(whole.body == split.body);
  FUZZ_REQUIRE(whole.body.size() <= limit);
  if (whole.status == ChunkedDecoder::Status::kFailed) {
    FUZZ_REQUIRE(!whole.reason.empty() && whole.reason == split.reason);
  }
  if (whole.status == ChunkedDecoder::Status::kDone) {
    FUZZ_REQUIRE(whole.consumed == split.consumed);
  }
  return 0;
}
