/*
 * Closes a connection in two stages, the sending side first, with a bounded read loop between
 * them.
 */
#include "server/linger_close.hpp"

#include "server/awaited.hpp"

namespace server {

namespace asio = boost::asio;

asio::awaitable<void> LingerClose(asio::ip::tcp::socket& socket, std::span<char> scratch) {
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(scratch.data(), scratch.size()), kTuple);
    // The peer's close also arrives here, as an end-of-file error.
    if (ec) break;
    drained += n;
  }
  socket.close(ignored);
}

}  // namespace server
