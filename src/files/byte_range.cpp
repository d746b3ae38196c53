/*
 * Turns a Range value into inclusive bounds that lie within the representation, or into nothing.
 */
#include "files/byte_range.hpp"

#include <limits>

namespace files {

namespace {

// A non-empty run of decimal digits that fits 64 bits, and nothing else.
std::optional<std::uint64_t> ParseDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap: with n at 1844674407370955161 a next digit 5
    // still fits and a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::optional<ByteRange> ParseByteRange(std::string_view value, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  const std::string_view bounds = value.substr(kUnit.size());  // "FIRST-LAST", "FIRST-" or "-COUNT"
  const std::size_t dash = bounds.find('-');
  // Refusing size 0 here keeps each size - 1 below from wrapping.
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  const std::string_view first_text = bounds.substr(0, dash);
  const std::string_view last_text = bounds.substr(dash + 1);

  if (first_text.empty()) {  // -COUNT
    const auto count = ParseDecimal(last_text);
    if (!count || *count == 0) return std::nullopt;
    // With size 1000, "-300" gives 700 to 999 and "-5000" gives 0 to 999.
    return ByteRange{*count >= size ? 0 : size - *count, size - 1};
  }
  const auto first = ParseDecimal(first_text);
  if (!first || *first >= size) return std::nullopt;
  if (last_text.empty()) return ByteRange{*first, size - 1};  // FIRST-
  // A second range or dash ends up in this text and fails as a non-digit, as in "0-5,8-9".
  const auto last = ParseDecimal(last_text);
  if (!last || *last < *first) return std::nullopt;
  return ByteRange{*first, *last >= size ? size - 1 : *last};
}

}  // namespace files
