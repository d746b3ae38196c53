/*
 * Gathers a batch's connections into one Delivery per Outbox: Start() sets the texts, Add() finds
 * or makes the group, and HandOff() posts each group once and resets the batch.
 */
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
  Group* group = nullptr;
  for (Group& candidate : groups_) {
    if (candidate.outbox == outbox) {
      group = &candidate;
      break;
    }
  }
  if (group == nullptr) {
    auto delivery = std::make_unique<Delivery>();
    // The whole batch is copied, even when `first` is above 0, so that index means the same for
    // each target.
    delivery->texts.assign(texts_.begin(), texts_.end());
    delivery->listener = listener_;
    groups_.push_back(Group{outbox, connection.Executor(), std::move(delivery)});
    group = &groups_.back();
  }
  group->delivery->targets.push_back(Delivery::Target{&connection, first});
}

void Fanout::HandOff() {
  for (Group& group : groups_) group.outbox->Post(std::move(group.delivery), group.executor);
  groups_.clear();
  texts_ = {};
}

}  // namespace websocket
