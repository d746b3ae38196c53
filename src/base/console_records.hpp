// The console's records: how a thread's buffer holds its calls, and how the writer puts the
// buffers' records into one stamp order. Free of threads and locks; console.cpp adds those.
//
// A record is its time stamp (8 bytes), its text's length (4 bytes) and its text, unaligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace console::records {

inline constexpr std::size_t kHeadBytes = 12;

// A growable run of bytes whose new room is left as it is: appending a short record writes only
// the record's bytes.
class Bytes {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

  // `n` more bytes at the end, for the caller to fill; where they begin.
  char* Extend(std::size_t n) {
    if (capacity_ - size_ < n) [[unlikely]]
      Grow(n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void Append(std::string_view bytes);
  // Empties it; keeps its room unless that is large (after a burst).
  void Clear();
  void Swap(Bytes& other) noexcept;

 private:
  void Grow(std::size_t n);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Copies `from` to `to` and returns the end. The pieces of a console line are mostly a few bytes
// long: those are copied without a call.
inline char* PutBytes(char* to, std::string_view from) {
  const std::size_t n = from.size();
  const char* p = from.data();
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(to, p, n);
    } else {  // two copies of 8 that overlap in the middle
      char head[8], tail[8];
      std::memcpy(head, p, 8);
      std::memcpy(tail, p + n - 8, 8);
      std::memcpy(to, head, 8);
      std::memcpy(to + n - 8, tail, 8);
    }
  } else if (n >= 4) {
    char head[4], tail[4];
    std::memcpy(head, p, 4);
    std::memcpy(tail, p + n - 4, 4);
    std::memcpy(to, head, 4);
    std::memcpy(to + n - 4, tail, 4);
  } else if (n > 0) {
    to[0] = p[0];
    to[n / 2] = p[n / 2];
    to[n - 1] = p[n - 1];
  }
  return to + n;
}

// Room at the end of `bytes` for a record of `length` bytes of text stamped `stamp`: where its
// text goes.
inline char* AddRecord(Bytes& bytes, std::uint64_t stamp, std::uint32_t length) {
  char* at = bytes.Extend(kHeadBytes + length);
  std::memcpy(at, &stamp, sizeof stamp);
  std::memcpy(at + sizeof stamp, &length, sizeof length);
  return at + kHeadBytes;
}

// Puts the records of several runs, each already in stamp order, into one stamp order; records
// with the same stamp keep the order of their runs. Keeps its scratch room between calls.
class Merger {
 public:
  // The texts of the records stamped before `before` are appended to `out`; the others, whole
  // records still in stamp order, to `later`.
  void Merge(std::span<const std::string_view> runs, std::uint64_t before, Bytes& out,
             Bytes& later);

 private:
  struct Cursor {
    const char* at;
    const char* end;
    std::uint64_t stamp;  // of the record at `at`
    std::uint32_t length;
  };
  std::vector<Cursor> cursors_;  // the runs not yet used up, in the order given
};

}  // namespace console::records
