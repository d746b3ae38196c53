#include "server/connection_spread.hpp"

namespace server {

void ShareOut(std::span<const std::size_t> live, std::size_t arrived, std::size_t& cursor,
              std::span<std::size_t> share) {
  const std::size_t threads = live.size();
  for (std::size_t i = 0; i < threads; ++i) share[i] = 0;
  if (threads == 0) return;
  // Few threads and small batches: a scan per connection is cheaper than sorting.
  for (std::size_t given = 0; given < arrived; ++given) {
    std::size_t best = cursor % threads;
    for (std::size_t step = 1; step < threads; ++step) {
      std::size_t i = (cursor + step) % threads;
      if (live[i] + share[i] < live[best] + share[best]) best = i;
    }
    ++share[best];
    cursor = best + 1;
  }
}

}  // namespace server
