#include "websocket/outbox.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "websocket/connection.hpp"

namespace websocket {
namespace {

// Whether `next` goes to the same connections as `first`, in the same order, each from its first
// text on: then a connection's texts of both can go out together.
bool Joinable(const Delivery& first, const Delivery& next) {
  if (first.targets.size() != next.targets.size() || first.listener != next.listener) return false;
  for (std::size_t i = 0; i < first.targets.size(); ++i) {
    if (first.targets[i].connection != next.targets[i].connection || next.targets[i].first != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

boost::asio::execution_context::id Outbox::id;

Outbox::Outbox(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

void Outbox::Post(std::unique_ptr<Delivery> delivery,
                  const boost::asio::any_io_executor& executor) {
  bool schedule;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(delivery));
    schedule = !scheduled_;
    scheduled_ = true;
    if (schedule && !executor_) executor_ = executor;
  }
  if (schedule) boost::asio::post(executor, [this] { Run(); });
}

void Outbox::shutdown() {
  // The context goes away: the deliveries not yet run only let go of their texts.
  std::lock_guard lock(mutex_);
  pending_.clear();
  executor_ = {};
}

void Outbox::Run() {
  {
    std::lock_guard lock(mutex_);
    running_.swap(pending_);
    scheduled_ = false;
  }
  for (std::size_t from = 0; from < running_.size();) {
    std::size_t to = from + 1;
    while (to < running_.size() && Joinable(*running_[from], *running_[to])) ++to;
    DeliverJoined(from, to);
    from = to;
  }
  running_.clear();
}

void Outbox::DeliverJoined(std::size_t from, std::size_t to) {
  const Delivery& lead = *running_[from];
  for (std::size_t t = 0; t < lead.targets.size(); ++t) {
    texts_.clear();
    for (std::size_t d = from; d < to; ++d) {
      const Delivery& delivery = *running_[d];
      for (std::size_t i = delivery.targets[t].first; i < delivery.texts.size(); ++i) {
        texts_.push_back(&delivery.texts[i]);
      }
    }
    lead.targets[t].connection->Deliver(texts_, lead.listener);
  }
}

}  // namespace websocket
