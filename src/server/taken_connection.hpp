// A connection handed over by the HTTP server after a successful upgrade answer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace server {

struct TakenConnection {
  boost::asio::ip::tcp::socket socket;  // bound to the executor of the connection's I/O thread
  std::string leftover;                 // bytes read past the request; they belong to the new owner
};

}  // namespace server
