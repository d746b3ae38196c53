// Compressed bodies made in the test with the real encoders: gzip and zlib streams (zlib),
// Brotli (libbrotlienc); and gzip answers read back with zlib's own decoder.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// A gzip member (window bits 16 + 15) or a zlib stream (15) holding `text`, compressed at
// `level` (0: stored blocks only).
inline std::string ZlibCompress(std::string_view text, bool gzip,
                                int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Gzip(std::string_view text) { return ZlibCompress(text, true); }
// A gzip member of stored (uncompressed) blocks: undoing it costs as much output as its input.
inline std::string StoredGzip(std::string_view text) { return ZlibCompress(text, true, 0); }

// The whole gzip stream `data` decoded, or nothing when it is not exactly one whole stream.
inline std::optional<std::string> TryGunzip(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buffer[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
  return out;
}
inline std::string Deflate(std::string_view text) { return ZlibCompress(text, false); }

// Quality 5 keeps large fixtures quick to make; the decoder reads every quality alike.
inline std::string Brotli(std::string_view text, int quality = 5) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::string out(size == 0 ? 64 : size, '\0');
  BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace testing_support
