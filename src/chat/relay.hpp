// The room's shared order, for a hub that is one of several processes serving one room.
//
// A relayed hub does not write what it takes: it hands each text and join notice to the relay,
// and writes to its clients what the relay delivers back (Hub::Deliver), in the relay's order,
// which is the same for every process. A newcomer joins the client set when its own join notice
// is delivered, so its first text is that notice.
#pragma once

#include <cstdint>
#include <string>

namespace chat {

class Relay {
 public:
  virtual ~Relay() = default;
  // Hands a step the hub took to the shared order: a chat text (`join` 0) or the join notice of
  // the hub's newcomer `join` (never 0). Every step handed over is delivered back to the hub
  // exactly once, through the shared order or, when that cannot be reached, directly. The hub's
  // thread; must not block.
  virtual void Publish(std::string text, std::uint64_t join) = 0;
};

}  // namespace chat
