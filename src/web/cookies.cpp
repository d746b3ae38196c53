#include "web/cookies.hpp"

#include <cstring>

#include "base/word_scan.hpp"

namespace web {
namespace {

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// "Cookie" in any letter case. Every header name of a request with a session is tried.
bool IsCookieHeader(std::string_view name) { return word_scan::EqualsLetters(name, "cookie"); }

// The rules read for every pair, whatever `name` is.
std::optional<std::string_view> FindInEveryPair(std::string_view line, std::string_view name) {
  while (true) {
    std::size_t end = line.find(';');
    std::string_view pair = line.substr(0, end);
    std::size_t equals = pair.find('=');
    std::string_view pair_name;
    std::string_view value = pair;
    if (equals != std::string_view::npos) {
      pair_name = TrimSpaces(pair.substr(0, equals));
      value = pair.substr(equals + 1);
    }
    value = Unquote(TrimSpaces(value));
    // A pair with both parts empty is skipped; it can never carry `name` unless that is empty.
    if (!(pair_name.empty() && value.empty()) && pair_name == name) return value;
    if (end == std::string_view::npos) return std::nullopt;
    line.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<std::string_view> FindCookieInLine(std::string_view line, std::string_view name) {
  if (name.empty()) return FindInEveryPair(line, name);
  if (line.empty()) return std::nullopt;  // nor may a null view reach memchr
  // A non-empty name matches only as a pair's whole name: each pair is tried by comparing its
  // start, after its spaces, with `name`, without splitting it at its "=".
  const char* at = line.data();
  const char* const line_end = at + line.size();
  const std::size_t n = name.size();
  while (true) {
    while (at != line_end && *at == ' ') ++at;
    const auto* semicolon = static_cast<const char*>(std::memchr(at, ';', line_end - at));
    const char* const pair_end = semicolon != nullptr ? semicolon : line_end;
    if (static_cast<std::size_t>(pair_end - at) > n && std::memcmp(at, name.data(), n) == 0 &&
        name.back() != ' ') {
      const char* equals = at + n;
      while (equals != pair_end && *equals == ' ') ++equals;
      // The pair's first "=" must follow the name: a name holding one is never a pair's name.
      if (equals != pair_end && *equals == '=' && std::memchr(at, '=', n) == nullptr) {
        return Unquote(TrimSpaces(std::string_view(equals + 1, pair_end - equals - 1)));
      }
    }
    if (semicolon == nullptr) return std::nullopt;
    at = semicolon + 1;
  }
}

std::optional<std::string_view> FindCookie(const http::Request& request, std::string_view name) {
  for (const http::HeaderField& field : request.headers) {
    if (!IsCookieHeader(field.name)) continue;
    if (std::optional<std::string_view> value = FindCookieInLine(field.value, name)) return value;
  }
  return std::nullopt;
}

}  // namespace web
