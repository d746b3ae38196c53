// The single byte range of a Range header (RFC 9110 14.2), as this service accepts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace files {

// Bytes `first` to `last`, both included, counted from 0.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t Length() const { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Reads `value` ("bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-COUNT", exactly one range, the
// unit in lower case, digits only) against a representation of `size` bytes. A LAST at or past
// the end is cut to the last byte; a COUNT not less than `size` selects the whole. Nothing when
// the range cannot be satisfied: another unit or form, several ranges, a FIRST at or past the
// end, a LAST below FIRST, a suffix of 0 bytes, a number too large, or an empty representation
// (RFC 9110 14.1.2: a range of it selects no bytes). Pure.
[[nodiscard]] std::optional<ByteRange> ParseByteRange(std::string_view value, std::uint64_t size);

}  // namespace files
