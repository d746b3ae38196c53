#include "websocket/fanout.hpp"

#include <utility>

#include "websocket/connection.hpp"
#include "websocket/outbox.hpp"

namespace websocket {

struct Fanout::Group {
  Outbox* outbox;
  boost::asio::any_io_executor executor;
  std::unique_ptr<Delivery> delivery;
};

Fanout::Fanout(FailureListener* listener) : listener_(listener) {}
Fanout::~Fanout() = default;

void Fanout::Start(std::span<const SharedText> texts) {
  // Only a view is kept, so the caller's texts must outlive the last Add() of the batch.
  texts_ = texts;
  groups_.clear();
}

void Fanout::Add(Connection& connection, std::size_t first) {
  Outbox* outbox = &connection.Outbox();
  // A batch's connections mostly come thread after thread, or all from one thread.
  if (last_ >= groups_.size() || groups_[last_].outbox != outbox) last_ = GroupOf(connection);
  groups_[last_].delivery->targets.push_back(Delivery::Target{&connection, first});
}

std::size_t Fanout::GroupOf(Connection& connection) {
  Outbox* outbox = &connection.Outbox();
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].outbox == outbox) return i;
  }
  auto delivery = std::make_unique<Delivery>();
  delivery->texts.assign(texts_.begin(), texts_.end());
  delivery->listener = listener_;
  // Room for as many targets as the thread had in the last batch: the set rarely changes
  // between batches, and a vector grown one target at a time is reallocated again and again.
  for (const auto& [seen, count] : last_counts_) {
    if (seen == outbox) delivery->targets.reserve(count);
  }
  groups_.push_back(Group{outbox, connection.Executor(), std::move(delivery)});
  return groups_.size() - 1;
}

void Fanout::HandOff() {
  last_counts_.clear();
  for (Group& group : groups_) {
    last_counts_.emplace_back(group.outbox, group.delivery->targets.size());
    group.outbox->Post(std::move(group.delivery), group.executor);
  }
  groups_.clear();
  texts_ = {};
}

}  // namespace websocket
