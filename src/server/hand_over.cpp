#include "server/hand_over.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "server/taken_connection.hpp"

namespace server {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> RunTakeover(std::shared_ptr<const Takeover> takeover,
                                  std::unique_ptr<TakenConnection> taken,
                                  std::atomic<std::size_t>* taken_over) {
  try {
    co_await takeover->run(std::move(taken));
  } catch (...) {
    // The new owner reports its own failures; the connection simply ends.
  }
  if (taken_over != nullptr) taken_over->fetch_sub(1, std::memory_order_release);
}

}  // namespace

void HandOver(asio::ip::tcp::socket& socket, std::string unread,
              std::shared_ptr<const Takeover> takeover, std::atomic<std::size_t>* taken_over) {
  auto taken =
      std::make_unique<TakenConnection>(TakenConnection{std::move(socket), std::move(unread)});
  if (takeover->start) {
    try {
      takeover->start(std::move(taken), TakeoverCount(taken_over));
    } catch (...) {
      // As with a task: the connection simply ends (and is no longer counted).
    }
    return;
  }
  auto executor = taken->socket.get_executor();
  asio::co_spawn(executor, RunTakeover(std::move(takeover), std::move(taken), taken_over),
                 asio::detached);
}

}  // namespace server
