/*
 * Tracks a connection's unsent frames by position and byte count. Push appends, Gather exposes the
 * unsent bytes without changing anything, and Consume must then be told how many of them went out.
 */
#include "websocket/send_queue.hpp"

#include <utility>

namespace websocket {

void SendQueue::Push(SharedText frame, Clock::time_point queued, std::size_t skip) {
  // front_sent_ describes the front frame alone, so a skip is recorded only when this frame
  // becomes the front.
  if (entries_.empty()) front_sent_ = skip;
  unsent_ += frame.FrameSize() - skip;
  entries_.push_back(Entry{std::move(frame), queued});
}

std::size_t SendQueue::Gather(iovec* parts, std::size_t max) const {
  std::size_t count = 0;
  std::size_t skip = front_sent_;
  for (const Entry& entry : entries_) {
    if (count + 2 > max) break;
    if (!entry.frame) continue;
    std::string_view header = entry.frame.Header();
    std::string_view payload = entry.frame.Payload();
    if (skip < header.size()) {
      parts[count++] = iovec{const_cast<char*>(header.data() + skip), header.size() - skip};
      skip = 0;
    } else {
      skip -= header.size();
    }
    if (skip < payload.size()) {
      parts[count++] = iovec{const_cast<char*>(payload.data() + skip), payload.size() - skip};
    }
    skip = 0;
  }
  return count;
}

void SendQueue::Consume(std::size_t n) {
  unsent_ -= n;
  while (!entries_.empty()) {
    const Entry& front = entries_.front();
    // With frames of 10 and 20 bytes, 4 already sent and n = 9, rest is 6: the first is popped and
    // the other 3 become front_sent_ of the second. A withdrawn entry has rest 0 and is popped in
    // passing.
    const std::size_t rest = front.frame ? front.frame.FrameSize() - front_sent_ : 0;
    if (n < rest) {
      front_sent_ += n;
      return;
    }
    n -= rest;
    PopFront();
  }
}

bool SendQueue::Withdraw(std::uint64_t n) {
  if (n <= done_ || n > Pushed()) return false;
  Entry& entry = entries_[n - done_ - 1];
  if (!entry.frame || (n == done_ + 1 && front_sent_ > 0)) return false;
  unsent_ -= entry.frame.FrameSize();
  // The emptied entry keeps its place, so the index arithmetic above still holds for later frames.
  entry.frame = SharedText();
  // A withdrawn frame at the front is done at once.
  while (!entries_.empty() && !entries_.front().frame) PopFront();
  return true;
}

void SendQueue::Clear() {
  // Dropped frames count as done, so numbering never goes back.
  done_ += entries_.size();
  entries_.clear();
  front_sent_ = 0;
  unsent_ = 0;
}

void SendQueue::PopFront() {
  entries_.pop_front();
  front_sent_ = 0;
  ++done_;
}

}  // namespace websocket
