#include "work/hand_backs.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

namespace work {
namespace {

// One per context, made on first use and destroyed with the context.
class HandBackCount : public asio::execution_context::service {
 public:
  using key_type = HandBackCount;
  static inline asio::execution_context::id id;

  explicit HandBackCount(asio::execution_context& owner)
      : asio::execution_context::service(owner) {}

  // Shared with the hand-backs in flight, which may end after the context is gone.
  std::shared_ptr<std::atomic<std::size_t>> in_flight =
      std::make_shared<std::atomic<std::size_t>>(0);

 private:
  void shutdown() override {}
};

}  // namespace

HandBack::HandBack(asio::execution_context& context)
    : in_flight_(asio::use_service<HandBackCount>(context).in_flight) {
  in_flight_->fetch_add(1, std::memory_order_relaxed);
}

void HandBack::End() {
  // Release: everything the posting thread did to the context happens before the waiter sees
  // the count drop and destroys the context.
  in_flight_->fetch_sub(1, std::memory_order_release);
  in_flight_.reset();
}

void WaitForHandBacks(asio::execution_context& context) {
  if (!asio::has_service<HandBackCount>(context)) return;
  const auto& count = *asio::use_service<HandBackCount>(context).in_flight;
  while (count.load(std::memory_order_acquire) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace work
