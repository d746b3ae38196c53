// Closing a connection after its last answer without resetting that answer away.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

#include "http/limits.hpp"

namespace server {

// Bytes a closing connection still reads (and drops) after its answer.
inline constexpr std::size_t kMaxDrainBytes = 2 * http::kMaxBodyBytes;

// Ends the sending side, reads into `scratch` and drops what arrives until the peer closes, a
// read fails or kMaxDrainBytes were read, then closes: closing with unread bytes would reset
// the connection, and the client could lose the answer before it read it.
boost::asio::awaitable<void> LingerClose(boost::asio::ip::tcp::socket& socket,
                                         std::span<char> scratch);

}  // namespace server
