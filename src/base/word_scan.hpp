// Finding the first byte of a small class (below a bound, equal to a value) eight bytes at a time:
// request heads are scanned this way, and their fields are mostly too short for the vector loop
// a compiler makes of a byte loop.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace word_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;

// The high bit of each byte of `word` below `bound` (at most 0x80). Exact up to the lowest byte
// flagged; bytes above it may be flagged falsely (a borrow runs on from a flagged byte), so only
// the lowest flag is to be used.
constexpr std::uint64_t BytesBelow(std::uint64_t word, unsigned bound) {
  return (word - kOnes * bound) & ~word & kHighs;
}

// The high bit of each byte of `word` equal to `c`, exact up to the lowest as BytesBelow.
constexpr std::uint64_t BytesEqual(std::uint64_t word, unsigned char c) {
  return BytesBelow(word ^ (kOnes * c), 1);
}

inline std::uint64_t Load(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline std::uint32_t Load4(const char* at) {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

static_assert(std::endian::native == std::endian::little,
              "the lowest flag of a word is its first byte's in memory only on little-endian");

// The place in its word of the byte that `flags` (not zero) flags first.
inline std::size_t FirstFlagged(std::uint64_t flags) {
  return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
}

// The index of the first byte of `text` at or after `from` that `word_flags` (a word's flags as
// the functions above give them) flags, or text.size() when none does. A text of fewer than eight
// bytes from `from` is tested byte by byte with `byte_test`, which must agree.
template <typename WordFlags, typename ByteTest>
std::size_t FindFirst(std::string_view text, std::size_t from, WordFlags word_flags,
                      ByteTest byte_test) {
  const std::size_t size = text.size();
  if (from >= size) return size;
  if (size - from < 8) {
    while (from < size && !byte_test(text[from])) ++from;
    return from;
  }
  std::size_t at = from;
  for (; size - at >= 8; at += 8) {
    if (const std::uint64_t found = word_flags(Load(text.data() + at))) {
      return at + FirstFlagged(found);
    }
  }
  if (at == size) return size;
  // The last word overlaps the one before: its bytes already read hold no flag, and the lowest
  // flag of a word is exact.
  at = size - 8;
  const std::uint64_t found = word_flags(Load(text.data() + at));
  return found == 0 ? size : at + FirstFlagged(found);
}

// `name` equals `lower`, a literal of 4 to 8 lower-case letters, in any letter case: two words
// that overlap in the middle, with each byte's 0x20 bit set, which gives a lower-case letter only
// from that letter or its capital. For header names that every request is searched for.
template <std::size_t N>
bool EqualsLetters(std::string_view name, const char (&lower)[N]) {
  constexpr std::size_t n = N - 1;
  static_assert(n >= 4 && n <= 8, "two words of four bytes cover the name");
  if (name.size() != n) return false;
  return (Load4(name.data()) | 0x20202020u) == Load4(lower) &&
         (Load4(name.data() + n - 4) | 0x20202020u) == Load4(lower + n - 4);
}

// `a` and `b`, of `size` bytes each, are equal. A word at a time, the last word overlapping the
// one before: the texts compared this way are short, and a call to compare them costs more than
// the compare.
inline bool Equal(const char* a, const char* b, std::size_t size) {
  if (size < 8) {
    for (std::size_t i = 0; i < size; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  for (std::size_t at = 0; at + 8 < size; at += 8) {
    if (Load(a + at) != Load(b + at)) return false;
  }
  return Load(a + size - 8) == Load(b + size - 8);
}

}  // namespace word_scan
