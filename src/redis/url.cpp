/*
 * Turns a Redis URL into an Address and back into text for messages. ParseUrl cuts the view from
 * the outside in: scheme, password, port, then host. Any part that does not fit ends the parse
 * with nothing, so a caller never gets a half-filled address.
 */
#include "redis/url.hpp"

#include <charconv>

namespace redis {

std::string Address::Describe() const {
  if (!unix_path.empty()) return "unix:" + unix_path;
  return host + ":" + std::to_string(port);
}

std::optional<Address> ParseUrl(std::string_view url) {
  Address address;
  constexpr std::string_view kUnix = "unix://";
  constexpr std::string_view kRedis = "redis://";
  if (url.starts_with(kUnix)) {
    std::string_view path = url.substr(kUnix.size());
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return std::nullopt;
    // A NUL would end the path early wherever it is read as a C string.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    address.unix_path = std::string(path);
    return address;
  }
  if (!url.starts_with(kRedis)) return std::nullopt;
  std::string_view rest = url.substr(kRedis.size());
  // The last '@' ends the password, so one containing '@' works: ":a@b@h:6379" gives "a@b" and
  // host "h".
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    if (user_info.size() < 2 || user_info.front() != ':') return std::nullopt;
    address.password = std::string(user_info.substr(1));
    rest = rest.substr(at + 1);
  }
  // Splitting at the last colon leaves "[::1]:6379" as host "[::1]" and port "6379".
  std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (c == '/' || c == '@' || c == '[' || c == ']' || c == '?' || c == '#' ||
        static_cast<unsigned char>(c) <= ' ') {
      return std::nullopt;
    }
  }
  int number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit, so the end check is what refuses "6379x".
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return std::nullopt;
  }
  address.host = std::string(host);
  address.port = number;
  return address;
}

}  // namespace redis
