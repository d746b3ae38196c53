/*
 * Scans a header value once, item by item, and stops at a match or at the first malformed item.
 */
#include "web/header_tokens.hpp"

#include <cstddef>

namespace web {

namespace {

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// For "keep-alive, Upgrade" and "upgrade", the first item fails to match, the comma is passed, and
// the second matches. A match is reported before the rest is read, so "Upgrade, ;" still answers
// yes.
bool HeaderHasToken(std::string_view value, std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = value.size();
  while (true) {
    while (i < n && IsSpaceOrTab(value[i])) ++i;
    const std::size_t start = i;
    while (i < n && IsTokenChar(value[i])) ++i;
    // No token character was read: the value is empty, an item is empty, or a comma ends the list.
    if (i == start) return false;
    const std::string_view item = value.substr(start, i - start);
    while (i < n && IsSpaceOrTab(value[i])) ++i;
    if (i < n && value[i] != ',') return false;
    if (EqualsIgnoringCase(item, token)) return true;
    if (i == n) return false;
    ++i;  // the ","
  }
}

}  // namespace web
