#include "server/thread_balance.hpp"

#include <algorithm>

namespace server {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Halves a count that other threads may add to meanwhile; what they add stays whole.
void Halve(std::atomic<std::uint32_t>& count) {
  const std::uint32_t now = count.load(kRelaxed);
  count.fetch_sub(now - now / 2, kRelaxed);
}

}  // namespace

std::uint32_t PublishedLoad::Estimate() const {
  const std::uint64_t up = std::uint64_t{rate.load(kRelaxed)} + incoming.load(kRelaxed);
  const std::uint32_t down = outgoing.load(kRelaxed);
  return up > down ? static_cast<std::uint32_t>(std::min<std::uint64_t>(up - down, UINT32_MAX)) : 0;
}

void ConnectionLoad::Count(std::uint32_t now) {
  Carried(now);
  ++count;
}

std::uint32_t ConnectionLoad::Carried(std::uint32_t now) {
  if (now != window) {
    previous = now == window + 1 ? count : 0;
    count = 0;
    window = now;
  }
  return std::max(previous, count);
}

bool WorthMoving(std::uint32_t from, std::uint32_t to, std::uint32_t mean, std::uint32_t carried) {
  if (carried == 0 || from <= to || mean < kMinBalancedRate) return false;
  const std::uint64_t gap = from - to;
  // Any move of less than the gap leaves a narrower one (the taker may end ahead, by less) and
  // lowers the sum of the threads' squared loads, so moves cannot go round in circles; at most
  // 7/8 of the gap, so that each lowers it by a good part.
  return gap * 100 > std::uint64_t{mean} * kGapPercent && std::uint64_t{carried} * 8 <= gap * 7;
}

std::uint32_t WindowAt(std::chrono::steady_clock::time_point now) {
  return static_cast<std::uint32_t>(now.time_since_epoch() / kLoadWindow);
}

ThreadBalance::ThreadBalance(std::span<PublishedLoad* const> loads, std::size_t self, Mode mode)
    : loads_(loads), self_(self), mode_(mode) {}

void ThreadBalance::EndWindow(std::chrono::steady_clock::time_point now) {
  resting_ = false;
  const std::uint32_t window = WindowAt(now);
  const bool first = window_began_ == std::chrono::steady_clock::time_point{};
  const std::uint64_t served = served_ - served_before_;
  served_before_ = served_;
  // Per window, also when the timer came late or the last call was long ago.
  const double windows = first ? 1.0
                               : std::max(std::chrono::duration<double>(now - window_began_) /
                                              std::chrono::duration<double>(kLoadWindow),
                                          1.0);
  const auto measured = static_cast<std::uint32_t>(
      std::min<double>(static_cast<double>(served) / windows, UINT32_MAX));
  // After a long pause the old rate says nothing about the new one.
  const bool fresh = first || windows > 4;
  rate_ = fresh ? measured : static_cast<std::uint32_t>((std::uint64_t{rate_} + measured + 1) / 2);
  window_began_ = now;
  window_ = window;

  PublishedLoad& own = *loads_[self_];
  own.rate.store(rate_, kRelaxed);
  Halve(own.incoming);
  Halve(own.outgoing);

  shedding_ = false;
  moves_left_ = kMaxMovesPerWindow;
  std::uint64_t sum = 0;
  std::uint32_t least = UINT32_MAX;
  for (std::size_t i = 0; i < loads_.size(); ++i) {
    const std::uint32_t load = loads_[i]->Estimate();
    sum += load;
    if (i != self_) least = std::min(least, load);
  }
  mean_ = loads_.empty() ? 0 : static_cast<std::uint32_t>(sum / loads_.size());
  const std::uint32_t mine = own.Estimate();
  if (mode_ == Mode::kBalanced && least != UINT32_MAX && mine > mean_) {
    // Any connection would do for the gap test; whether one fits is decided per connection.
    shedding_ = WorthMoving(mine, least, mean_, 1);
  }
  const bool idle = served == 0 && own.incoming.load(kRelaxed) == 0;
  quiet_windows_ = idle ? quiet_windows_ + 1 : 0;
}

std::size_t ThreadBalance::MoveTarget(ConnectionLoad& connection) {
  if (loads_.size() < 2) return kStay;
  if (mode_ == Mode::kEveryIdle) return (self_ + 1) % loads_.size();
  if (!shedding_ || moves_left_ == 0) return kStay;
  if (connection.stays_until > window_) return kStay;
  const std::uint32_t carried = connection.Carried(window_);
  std::size_t target = kStay;
  std::uint32_t least = UINT32_MAX;
  for (std::size_t i = 0; i < loads_.size(); ++i) {
    if (i == self_) continue;
    const std::uint32_t load = loads_[i]->Estimate();
    if (load < least) {
      least = load;
      target = i;
    }
  }
  PublishedLoad& own = *loads_[self_];
  const std::uint32_t mine = own.Estimate();
  if (!WorthMoving(mine, least, mean_, carried)) {
    // Without a clear gap any more, this window's shedding is over; a connection too large for
    // the gap simply stays and the next one is tried.
    if (!WorthMoving(mine, least, mean_, 1)) shedding_ = false;
    return kStay;
  }
  own.outgoing.fetch_add(carried, kRelaxed);
  loads_[target]->incoming.fetch_add(carried, kRelaxed);
  --moves_left_;
  connection.stays_until = window_ + kSettleWindows;
  return target;
}

}  // namespace server
