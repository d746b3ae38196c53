#include "body/content_coding.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace body {
namespace {

using Outcome = DecompressResult::Outcome;

// An output buffer that doubles as it fills, up to a limit. At the limit it hands out one scratch
// byte: a decoder that writes it has produced more than the limit allows.
class BoundedOutput {
 public:
  explicit BoundedOutput(std::size_t limit) : limit_(limit) {}

  // Space for the decoder's next write; never empty.
  std::pair<char*, std::size_t> Room() {
    if (used_ == data_.size()) {
      if (data_.size() >= limit_) {
        at_scratch_ = true;
        return {&scratch_, 1};
      }
      // A fresh string of the exact size: growing in place may round the capacity up past the
      // limit.
      std::string grown(std::min(limit_, std::max<std::size_t>(data_.size() * 2, 16 * 1024)), '\0');
      std::memcpy(grown.data(), data_.data(), used_);
      data_.swap(grown);
    }
    at_scratch_ = false;
    return {data_.data() + used_, data_.size() - used_};
  }
  // Records `n` bytes written into the last Room(); false when they pass the limit.
  bool Commit(std::size_t n) {
    if (at_scratch_) return n == 0;
    used_ += n;
    return true;
  }
  std::string Take() {
    data_.resize(used_);
    return std::move(data_);
  }

 private:
  std::size_t limit_;
  std::string data_;
  std::size_t used_ = 0;
  char scratch_ = 0;
  bool at_scratch_ = false;
};

DecompressResult Finish(Outcome outcome, BoundedOutput& out, std::string reason = {}) {
  return {outcome, out.Take(), std::move(reason)};
}

DecompressResult Inflate(bool gzip, std::string_view input, std::size_t limit) {
  BoundedOutput out(limit);
  z_stream z{};
  // 16 + 15: a gzip wrapper only; 15 alone: a zlib wrapper only.
  if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
    return Finish(Outcome::kFailed, out, "cannot start the decoder");
  }
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  // Request bodies are bounded far below 4 GiB, so one uInt holds the whole input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT32_MAX));
  while (true) {
    auto [room, room_size] = out.Room();
    z.next_out = reinterpret_cast<Bytef*>(room);
    z.avail_out = static_cast<uInt>(room_size);
    uInt in_before = z.avail_in;
    int ret = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = room_size - z.avail_out;
    if (!out.Commit(produced)) return Finish(Outcome::kTooLarge, out);
    switch (ret) {
      case Z_STREAM_END:
        // Another gzip member may follow.
        if (gzip && z.avail_in > 0) {
          inflateReset(&z);
          continue;
        }
        return Finish(Outcome::kDone, out);
      case Z_OK:
        if (produced == 0 && z.avail_in == in_before && z.avail_in > 0) {
          return Finish(Outcome::kFailed, out, "the decoder made no progress");
        }
        continue;
      case Z_BUF_ERROR:
        return Finish(Outcome::kFailed, out,
                      z.avail_in == 0 ? "unexpected EOF" : "the decoder made no progress");
      case Z_NEED_DICT:
        return Finish(Outcome::kFailed, out, "a preset dictionary is required");
      case Z_MEM_ERROR:
        return Finish(Outcome::kFailed, out, "out of memory");
      default:
        return Finish(Outcome::kFailed, out, z.msg != nullptr ? z.msg : "invalid data");
    }
  }
}

DecompressResult Unbrotli(std::string_view input, std::size_t limit) {
  BoundedOutput out(limit);
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return Finish(Outcome::kFailed, out, "out of memory");
  struct Destroy {
    BrotliDecoderState* state;
    ~Destroy() { BrotliDecoderDestroyInstance(state); }
  } destroy{state};
  std::size_t avail_in = input.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  while (true) {
    auto [room, room_size] = out.Room();
    std::size_t avail_out = room_size;
    auto* next_out = reinterpret_cast<std::uint8_t*>(room);
    std::size_t in_before = avail_in;
    BrotliDecoderResult ret =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = room_size - avail_out;
    if (!out.Commit(produced)) return Finish(Outcome::kTooLarge, out);
    switch (ret) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return Finish(Outcome::kDone, out);
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        if (produced == 0 && avail_in == in_before) {
          return Finish(Outcome::kFailed, out, "the decoder made no progress");
        }
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Finish(Outcome::kFailed, out, "unexpected EOF");
      default: {
        std::string reason = "invalid data (";
        reason += BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
        reason += ')';
        return Finish(Outcome::kFailed, out, std::move(reason));
      }
    }
  }
}

}  // namespace

DecompressResult Decompress(Coding coding, std::string_view input, std::size_t limit) {
  switch (coding) {
    case Coding::kGzip:
      return Inflate(true, input, limit);
    case Coding::kDeflate:
      return Inflate(false, input, limit);
    case Coding::kBrotli:
      return Unbrotli(input, limit);
  }
  return {DecompressResult::Outcome::kFailed, {}, "unknown coding"};
}

}  // namespace body
