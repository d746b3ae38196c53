// The frames one connection has yet to send, in order, and how far the first one has gone out.
//
// A connection keeps one only while its socket does not take everything at once: frames are
// queued whole (shared texts are held, not copied) and go out from the front, several in one
// gather write. Pure: no socket and no clock of its own. Used by one thread, the link's.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "websocket/shared_text.hpp"

namespace websocket {

class SendQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // What one queued frame costs beyond its own bytes (its entry), counted in Charge() so that a
  // bound on it also bounds a queue of many tiny frames.
  static constexpr std::size_t kEntryBytes = 32;

  // Queues `frame`; its number is Pushed() afterwards. `skip` bytes of it have already gone out
  // (a frame begun by a direct write).
  void Push(SharedText frame, Clock::time_point queued, std::size_t skip = 0);

  bool Empty() const { return entries_.empty(); }
  // Bytes not yet sent, plus kEntryBytes per queued frame.
  std::size_t Charge() const { return unsent_ + entries_.size() * kEntryBytes; }
  // When the frame at the front was queued. Not when Empty().
  Clock::time_point OldestQueued() const { return entries_.front().queued; }

  // Frames are numbered from 1 in the order pushed; frame n has gone out whole (or was
  // withdrawn) once Done() >= n.
  std::uint64_t Pushed() const { return done_ + entries_.size(); }
  std::uint64_t Done() const { return done_; }

  // Points `parts` at the unsent bytes from the front on, at most `max` parts (two a frame), and
  // returns how many it filled.
  std::size_t Gather(iovec* parts, std::size_t max) const;
  // `n` bytes of what Gather() gave have gone out.
  void Consume(std::size_t n);
  // Takes frame `n` out if none of it has gone out yet; true if it did.
  bool Withdraw(std::uint64_t n);
  // Drops every frame.
  void Clear();

 private:
  struct Entry {
    SharedText frame;  // empty once withdrawn
    Clock::time_point queued;
  };
  void PopFront();

  std::deque<Entry> entries_;
  std::size_t front_sent_ = 0;  // bytes of the front frame already sent
  std::size_t unsent_ = 0;
  std::uint64_t done_ = 0;
};

}  // namespace websocket
