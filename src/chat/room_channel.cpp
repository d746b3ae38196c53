/*
 * Carries a hub's steps through the Redis channel and hands each back to the hub once. Publish
 * records a step as in flight and sends it; whichever of the echo, a failed reply or the loss of
 * the subscription first removes that record delivers the step, and the others then find nothing.
 * The mutex guards this record and the subscription state, and is released before every delivery
 * to the hub.
 */
#include "chat/room_channel.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace chat {
namespace {

constexpr std::size_t kHeadBytes = 24;

std::uint64_t RandomOrigin() {
  std::random_device random;
  return (static_cast<std::uint64_t>(random()) << 32) ^ random();
}

void PutWord(std::string& out, std::uint64_t word) {
  char bytes[8];
  std::memcpy(bytes, &word, 8);
  out.append(bytes, 8);
}

std::uint64_t GetWord(std::string_view in, std::size_t at) {
  std::uint64_t word;
  // Copied in host byte order, as PutWord wrote it, so processes sharing the channel must agree on
  // that order.
  std::memcpy(&word, in.data() + at, 8);
  return word;
}

}  // namespace

RoomChannel::RoomChannel(redis::Link& link, Hub& hub)
    : link_(link), hub_(hub), origin_(RandomOrigin()) {
  // Done in the body, once all members are initialised, since the listener's calls use them.
  link_.Subscribe(std::string(kRoomChannel), *this);
}

void RoomChannel::Publish(std::string text, std::uint64_t join) {
  const std::uint64_t sequence = ++last_sequence_;
  std::string payload;
  payload.reserve(kHeadBytes + text.size());
  PutWord(payload, origin_);
  PutWord(payload, sequence);
  PutWord(payload, join);
  payload.append(text);
  {
    // Under the lock that Lost takes: a step is either in flight when the subscription breaks
    // (and Lost delivers it) or sees that it is broken.
    std::unique_lock lock(mutex_);
    if (!subscribed_) {
      lock.unlock();
      hub_.Deliver(std::move(text), join, true);
      return;
    }
    // Recorded before the send, so that an early echo or failure finds the step.
    in_flight_.emplace(sequence, Step{std::move(text), join});
  }
  struct Published final : redis::Link::Waiter {
    Published(RoomChannel& channel, std::uint64_t sequence)
        : channel(channel), sequence(sequence) {}
    void Complete(redis::Reply reply) override {
      // An integer reply means Redis accepted the message; the step then stays in flight until its
      // echo or Lost.
      if (reply.kind != redis::Reply::Kind::kInteger) channel.DeliverDirectly(sequence);
    }
    RoomChannel& channel;
    std::uint64_t sequence;
  };
  std::vector<std::string> args{"PUBLISH", std::string(kRoomChannel), std::move(payload)};
  link_.Send(std::move(args), std::make_unique<Published>(*this, sequence));
}

void RoomChannel::DeliverDirectly(std::uint64_t sequence) {
  std::unique_lock lock(mutex_);
  auto it = in_flight_.find(sequence);
  if (it == in_flight_.end()) return;
  Step step = std::move(it->second);
  in_flight_.erase(it);
  lock.unlock();
  hub_.Deliver(std::move(step.text), step.join, true);
}

void RoomChannel::Subscribed() {
  std::lock_guard lock(mutex_);
  subscribed_ = true;
}

void RoomChannel::Message(std::string_view payload) {
  if (payload.size() < kHeadBytes) return;
  std::string_view text = payload.substr(kHeadBytes);
  if (GetWord(payload, 0) != origin_) {
    // The join id is replaced by 0, because it names a newcomer of the publishing hub, not of this
    // one.
    hub_.Deliver(std::string(text), 0, false);
    return;
  }
  const std::uint64_t sequence = GetWord(payload, 8);
  {
    std::lock_guard lock(mutex_);
    // Gone when it was delivered directly already.
    if (in_flight_.erase(sequence) == 0) return;
  }
  hub_.Deliver(std::string(text), GetWord(payload, 16), true);
}

void RoomChannel::Lost() {
  std::unordered_map<std::uint64_t, Step> stranded;
  {
    std::lock_guard lock(mutex_);
    subscribed_ = false;
    // Taken in the same locked section that clears the flag, so no step can slip in between and
    // stay behind.
    stranded.swap(in_flight_);
  }
  // Their order among themselves is the order they were taken in.
  std::vector<std::pair<std::uint64_t, Step*>> ordered;
  for (auto& [sequence, step] : stranded) ordered.emplace_back(sequence, &step);
  // The map has no order of its own: steps 7, 5 and 6 go out as 5, 6, 7.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [sequence, step] : ordered) hub_.Deliver(std::move(step->text), step->join, true);
}

}  // namespace chat
