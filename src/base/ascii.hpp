// ASCII helpers for protocol text: header names, tokens, hexadecimal digits. Letters outside
// ASCII are never folded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when compared with ASCII letter case ignored.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are mostly written alike on both sides (a "Host" header looked up as "Host"): letter
  // case is looked at only where the bytes differ. A plain loop: the names are short, and a call
  // to compare them costs more than the compare.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// `a` equals `lower`, which is lower case already, with ASCII letter case in `a` ignored.
constexpr bool EqualsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// The values of the hexadecimal digits, -1 for every other character; by table, since every
// session cookie's 32 digits are read.
inline constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

// The value of a hexadecimal digit, or -1 for any other character.
constexpr int HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// tchar of RFC 9110 5.6.2, by table: every header name of every request is checked.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

constexpr bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

}  // namespace ascii
