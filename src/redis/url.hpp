// Where the shared Redis server is, read from the PARLEY_REDIS_URL forms:
//   redis://HOST:PORT   redis://:PASSWORD@HOST:PORT   unix:///path/to/redis.sock
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace redis {

struct Address {
  std::string unix_path;  // set for the unix: form; host and port are then unused
  std::string host;
  int port = 0;
  std::string password;  // empty: no AUTH is sent

  // "unix:PATH" or "HOST:PORT", without the password: for messages.
  std::string Describe() const;
};

// The address `url` names, or nothing when it fits none of the forms. The host is a name or an
// IPv4 address, or an IPv6 address in brackets; the port is 1 to 65535; the password is taken as
// written (no percent-decoding) and may not be empty in the second form.
[[nodiscard]] std::optional<Address> ParseUrl(std::string_view url);

}  // namespace redis
