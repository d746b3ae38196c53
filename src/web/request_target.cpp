#include "web/request_target.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/ascii.hpp"
#include "base/word_scan.hpp"

namespace web {

namespace {

using ascii::IsHexDigit;

constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Unreserved characters and sub-delimiters, the characters of a registered name or IPv4
// address (RFC 3986 3.2.2), by table: every request's Host header is checked.
constexpr std::array<bool, 256> kHostNameChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    table[c] =
        IsUnreserved(ch) || std::string_view("!$&'()*+,;=").find(ch) != std::string_view::npos;
  }
  return table;
}();
bool IsHostNameChar(char c) { return kHostNameChars[static_cast<unsigned char>(c)]; }

// The bytes of a target that end a plain run of its path: a control character, which makes the
// target unusable, and the start of a query or fragment.
constexpr std::uint8_t kControlStop = 1;
constexpr std::uint8_t kQueryStop = 2;
constexpr std::array<std::uint8_t, 256> kTargetStops = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (IsControl(static_cast<unsigned char>(c))) table[c] = kControlStop;
  }
  table['?'] = kQueryStop;
  table['#'] = kQueryStop;
  return table;
}();

std::uint64_t TargetStops(std::uint64_t word) {
  return word_scan::BytesBelow(word, 0x20) | word_scan::BytesEqual(word, 0x7F) |
         word_scan::BytesEqual(word, '?') | word_scan::BytesEqual(word, '#');
}
bool IsTargetStop(char c) { return kTargetStops[static_cast<unsigned char>(c)] != 0; }

// Characters of `text` are allowed by `allowed` or form a percent escape "%HH" (RFC 3986 2.1).
template <typename Allowed>
bool AllOf(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2]))
        return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

// An IPv6 literal between brackets, with an optional zone "%25..." (RFC 6874).
bool IsValidIpLiteral(std::string_view literal) {
  std::size_t zone = literal.find('%');
  std::string_view address = literal.substr(0, zone);
  if (address.empty()) return false;
  for (char c : address) {
    if (!IsHexDigit(c) && c != ':' && c != '.') return false;
  }
  if (zone == std::string_view::npos) return true;
  std::string_view rest = literal.substr(zone);
  if (rest.size() <= 3 || rest.substr(0, 3) != "%25") return false;
  return AllOf(rest.substr(3), IsUnreserved);
}

// A scheme ("http") followed by "://": the target is in absolute form (RFC 9112 3.2.2).
bool IsAbsoluteForm(std::string_view target, std::size_t* authority_begin) {
  if (target.empty() || !IsAlpha(target[0])) return false;
  std::size_t i = 1;
  while (i < target.size() && (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return false;
  *authority_begin = i + 3;
  return true;
}

std::string_view CutAtQueryOrFragment(std::string_view text) {
  // A plain loop: find_first_of looks each byte up in its set with a call of its own.
  std::size_t end = 0;
  while (end < text.size() && text[end] != '?' && text[end] != '#') ++end;
  return text.substr(0, end);
}

// The last Host value found valid on this thread, up to kRememberedHostBytes. One client's
// requests, and mostly everyone's, name the same host: a compare of its bytes settles those, and
// only a host not seen last is checked in full.
constexpr std::size_t kRememberedHostBytes = 64;
struct RememberedHost {
  char bytes[kRememberedHostBytes];
  std::size_t size = kRememberedHostBytes + 1;  // none yet
};
thread_local RememberedHost remembered_host;

// The value of the first Host header, if any: request.Header("Host") with the name compared as
// one word, since every request asks.
std::optional<std::string_view> HostHeader(const http::Request& request) {
  for (const http::HeaderField& field : request.headers) {
    if (word_scan::EqualsLetters(field.name, "host")) return field.value;
  }
  return std::nullopt;
}

// IsValidHost(host) for the value of a Host header.
bool IsValidHostHeader(std::string_view host) {
  RememberedHost& last = remembered_host;
  if (host.size() == last.size && word_scan::Equal(host.data(), last.bytes, host.size()))
    return true;
  if (!IsValidHost(host)) return false;
  if (host.size() <= kRememberedHostBytes) {
    if (!host.empty()) std::memcpy(last.bytes, host.data(), host.size());
    last.size = host.size();
  }
  return true;
}

}  // namespace

bool IsValidHost(std::string_view host) {
  // The usual host, a name or address of plain characters and perhaps a port, in one pass.
  std::size_t plain = 0;
  while (plain < host.size() && IsHostNameChar(host[plain])) ++plain;
  if (plain == host.size()) return true;
  if (host[plain] == ':') {
    std::size_t digit = plain + 1;
    while (digit < host.size() && IsDigit(host[digit])) ++digit;
    if (digit == host.size()) return true;
  }
  std::string_view rest;
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || !IsValidIpLiteral(host.substr(1, close - 1))) {
      return false;
    }
    rest = host.substr(close + 1);
  } else {
    std::size_t colon = host.find(':');
    if (!AllOf(host.substr(0, colon), IsHostNameChar)) return false;
    if (colon != std::string_view::npos) rest = host.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  for (char c : rest.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string_view RawPathOf(const http::Request& request) {
  std::string_view target = request.target;
  // Most targets hold neither a control character nor a query: one pass, a word at a time, finds
  // the first of either.
  const std::size_t i = word_scan::FindFirst(target, 0, TargetStops, IsTargetStop);
  for (std::size_t k = i; k < target.size(); ++k) {
    if (kTargetStops[static_cast<unsigned char>(target[k])] == kControlStop) return {};
  }
  std::size_t authority_begin = 0;
  if (IsAbsoluteForm(target, &authority_begin)) {
    // The authority of an absolute-form target replaces the Host header (RFC 9112 3.2.2).
    std::size_t path_begin = target.find_first_of("/?#", authority_begin);
    if (path_begin == std::string_view::npos) path_begin = target.size();
    std::string_view authority = target.substr(authority_begin, path_begin - authority_begin);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!IsValidHost(authority)) return {};
    return CutAtQueryOrFragment(target.substr(path_begin));
  }
  std::optional<std::string_view> host = HostHeader(request);
  if (host && !IsValidHostHeader(*host)) return {};
  return target.substr(0, i);  // the first stop, if any, is the query's or fragment's
}

}  // namespace web
