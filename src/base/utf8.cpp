/*
 * Decodes one sequence by the range of its lead byte; the whole-text check repeats that until
 * nothing is left or a decode returns 0.
 */
#include "base/utf8.hpp"

namespace base {

std::size_t DecodeUtf8(std::string_view text, char32_t& code_point) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // fails.
  auto continues = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char c = byte(0);
  if (c < 0x80) {
    code_point = c;
    return 1;
  }
  // C0 and C1 could only begin overlong forms, so no value check is needed here.
  if (c >= 0xC2 && c <= 0xDF && continues(1)) {
    code_point = ((c & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && continues(1) && continues(2)) {
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    const char32_t cp = ((c & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong, surrogate
    code_point = cp;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && continues(1) && continues(2) && continues(3)) {
    const char32_t cp = ((c & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
                        (byte(3) & 0x3Fu);
    // F4 90 80 80 would give 0x110000.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;  // overlong, past the last code point
    code_point = cp;
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  char32_t code_point;
  while (!text.empty()) {
    const std::size_t length = DecodeUtf8(text, code_point);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace base
