// The room relayed through one Redis pub/sub channel, shared by every process serving the room.
//
// Each message on the channel is: the publishing process's 8-byte origin id, its 8-byte
// sequence number, the 8-byte join id (0 for a chat text), then the text. Redis hands every
// subscriber the channel's messages in one order, so every hub writes the same steps in the same
// order. A hub's own steps come back to it too and are told apart by the origin id.
//
// While the channel cannot be reached (the link is down, or the subscription is not in place),
// a hub's own steps are delivered back to it directly, so the clients of one process still talk
// among themselves, in that hub's order; the other processes never see those steps. A step whose
// publication fails, or that was published and had not come back when the subscription broke,
// is delivered directly too; every own step is delivered exactly once. Steps that other
// processes publish while this one's subscription is down are lost to this one's clients.
//
// Threads: Publish runs on the hub's thread; the Listener side on the link's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chat/hub.hpp"
#include "chat/relay.hpp"
#include "redis/link.hpp"

namespace chat {

inline constexpr std::string_view kRoomChannel = "parley:room";

class RoomChannel final : public Relay, public redis::Listener {
 public:
  // Subscribes to the channel through `link` and delivers to `hub`; both must outlive this.
  RoomChannel(redis::Link& link, Hub& hub);

  void Publish(std::string text, std::uint64_t join) override;

  void Subscribed() override;
  void Message(std::string_view payload) override;
  void Lost() override;

 private:
  struct Step {
    std::string text;
    std::uint64_t join;
  };
  // Delivers the own step `sequence` directly, unless it has been delivered already.
  void DeliverDirectly(std::uint64_t sequence);

  redis::Link& link_;
  Hub& hub_;
  const std::uint64_t origin_;
  std::uint64_t last_sequence_ = 0;  // the hub's thread
  std::mutex mutex_;
  bool subscribed_ = false;                            // guarded by mutex_
  std::unordered_map<std::uint64_t, Step> in_flight_;  // own steps published, not yet back
};

}  // namespace chat
