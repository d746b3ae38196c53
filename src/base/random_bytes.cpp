/*
 * Loops over getrandom, each call continuing where the last one stopped; an empty span succeeds
 * without a system call.
 */
#include "base/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>

namespace base {

bool FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace base
