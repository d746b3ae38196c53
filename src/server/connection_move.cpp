#include "server/connection_move.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;

bool MoveConnection(tcp::socket& socket, const IoLane& lane, ConnectionLoad load) {
  boost::system::error_code ec;
  // Leaves this thread's epoll set; the socket object is then closed, the descriptor ours.
  const int fd = socket.release(ec);
  if (ec) return false;
  tcp::socket moved(*lane.context);
  // Joins the lane's epoll set; readiness that came meanwhile is reported there.
  moved.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  if (lane.env->thread_active != nullptr) {
    lane.env->thread_active->fetch_add(1, std::memory_order_relaxed);
  }
  asio::co_spawn(*lane.context, ServeConnection(std::move(moved), *lane.env, load), asio::detached);
  return true;
}

}  // namespace server
