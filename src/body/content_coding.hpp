// Bounded decompression of request bodies: gzip (RFC 1952), zlib streams (RFC 1950, the
// "deflate" content coding of RFC 9110 8.4.1.2) and Brotli (RFC 7932).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace body {

enum class Coding { kGzip, kDeflate, kBrotli };

struct [[nodiscard]] DecompressResult {
  enum class Outcome { kDone, kFailed, kTooLarge };
  Outcome outcome = Outcome::kDone;
  std::string data;    // the decompressed bytes (kDone); what was produced so far otherwise
  std::string reason;  // kFailed: why the stream cannot be undone ("unexpected EOF", ...)
};

// Decompresses `input`, which must hold the whole stream. Stops with kTooLarge as soon as the
// output would pass `limit` bytes; the output buffer never grows past `limit`, so a small input
// that expands hugely costs at most `limit` bytes. Concatenated gzip members are read one after
// the other (RFC 1952 2.2); bytes after the end of a zlib or Brotli stream are ignored. Pure:
// safe to call from any thread.
DecompressResult Decompress(Coding coding, std::string_view input, std::size_t limit);

}  // namespace body
