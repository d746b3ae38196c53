// The listening socket the server accepts on.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/unique_fd.hpp"
#include "server/net_error.hpp"

namespace server {

// A listening IPv4 socket, or why it could not be opened ("listen tcp4 :3000: bind: address
// already in use"): `socket` is valid exactly when `error` is absent.
struct [[nodiscard]] ListenResult {
  base::UniqueFd socket;
  NetError error;
};
// Opens a TCP listening socket on `host` (an IPv4 address; "0.0.0.0" for all interfaces) and
// `port` (0 picks a free one) with SO_REUSEADDR on. `display` names the address in the error
// text (":3000").
ListenResult ListenTcp4(std::string_view host, std::uint16_t port, std::string_view display);

// The port a listening socket is bound to.
std::uint16_t BoundPort(int listen_fd);

}  // namespace server
