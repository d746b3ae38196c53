// Handing a connection over to a new owner after an upgrade answer (Takeover), and
// counting it meanwhile so that a stopping server waits for the new owner.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "server/handlers.hpp"

namespace server {

// Counts a connection whose answer hands it over: from the moment the handler asked for it until
// the taking-over task ends, or until the answer fails and nothing takes over.
class PendingTakeover {
 public:
  // `count` may be null: nothing is counted.
  explicit PendingTakeover(std::atomic<std::size_t>* count) : count_(count) {
    if (count_ != nullptr) count_->fetch_add(1, std::memory_order_relaxed);
  }
  ~PendingTakeover() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_release);
  }
  PendingTakeover(const PendingTakeover&) = delete;
  PendingTakeover& operator=(const PendingTakeover&) = delete;
  // Hands the count to the taking-over task, which counts it out when it ends.
  std::atomic<std::size_t>* Release() { return std::exchange(count_, nullptr); }

 private:
  std::atomic<std::size_t>* count_;
};

// Gives the socket and the bytes read past the request (`unread`) to `takeover` (not null), which
// counts the connection out of `taken_over` (from PendingTakeover::Release; may be null) when it
// has ended: a `run` takeover on a task of its own on the socket's executor, a `start` one at once
// (the caller is on that executor), handing it the count. A takeover that throws simply ends the
// connection.
void HandOver(boost::asio::ip::tcp::socket& socket, std::string unread,
              std::shared_ptr<const Takeover> takeover, std::atomic<std::size_t>* taken_over);

}  // namespace server
