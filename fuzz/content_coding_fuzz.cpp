// Feeds arbitrary bytes to the decompressors, and checks that what our own encoders made of the
// input comes back whole within a limit that fits it, and is refused under one that does not.
// The Content-Encoding lists are undone too, for lists chosen from a small table.
//
// Input: a byte that picks the coding, a byte that picks the limit and the list, then the data.
#include <brotli/encode.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "body/body_forms.hpp"
#include "body/content_coding.hpp"
#include "http/limits.hpp"
#include "require.hpp"

namespace {

using body::Coding;
using body::DecompressResult;

// gzip (window bits 31) or zlib (15) with zlib's deflate.
std::string Deflate(std::string_view data, int window_bits) {
  z_stream stream{};
  FUZZ_REQUIRE(
      deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  FUZZ_REQUIRE(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Compress(Coding coding, std::string_view data) {
  switch (coding) {
    case Coding::kGzip:
      return Deflate(data, 31);
    case Coding::kDeflate:
      return Deflate(data, 15);
    case Coding::kBrotli: {
      std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
      std::string out(size == 0 ? data.size() + 64 : size, '\0');
      FUZZ_REQUIRE(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                         reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                         reinterpret_cast<std::uint8_t*>(out.data())) ==
                   BROTLI_TRUE);
      out.resize(size);
      return out;
    }
  }
  return {};
}

constexpr std::string_view kLists[] = {
    "gzip",     "deflate",         "br",
    "brotli",   "gzip, deflate",   "br,gzip",
    "identity", "gzip, x-unknown", "x-unknown, gzip",
    "",         " gzip",           "GZIP",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Coding coding = static_cast<Coding>(data[0] % 3);
  const std::size_t limit = data[1] & 1 ? http::kMaxBodyBytes : std::size_t{data[1]} * 16;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  DecompressResult raw = body::Decompress(coding, input, limit);
  FUZZ_REQUIRE(raw.data.size() <= limit);
  if (raw.outcome == DecompressResult::Outcome::kFailed) FUZZ_REQUIRE(!raw.reason.empty());

  const std::string packed = Compress(coding, input);
  DecompressResult whole = body::Decompress(coding, packed, input.size());
  FUZZ_REQUIRE(whole.outcome == DecompressResult::Outcome::kDone && whole.data == input);
  if (!input.empty()) {
    DecompressResult cut = body::Decompress(coding, packed, input.size() - 1);
    FUZZ_REQUIRE(cut.outcome == DecompressResult::Outcome::kTooLarge &&
                 cut.data.size() <= input.size() - 1);
  }

  std::string_view list = kLists[data[1] / 2 % std::size(kLists)];
  body::UndoneBody undone = body::UndoContentEncoding(list, input);
  body::UndoneBody moved = std::move(undone);
  FUZZ_REQUIRE(moved.text.size() <= http::kMaxBodyBytes);
  const bool single = list == "gzip" || list == "deflate" || list == "br" || list == "brotli";
  if (single) {
    const Coding named = list == "gzip"      ? Coding::kGzip
                         : list == "deflate" ? Coding::kDeflate
                                             : Coding::kBrotli;
    body::UndoneBody packed_undone =
        body::UndoContentEncoding(list, named == coding ? packed : Compress(named, input));
    FUZZ_REQUIRE(!packed_undone.error && packed_undone.text == input);
  }
  return 0;
}
