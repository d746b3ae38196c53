#include "server/read_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "http/limits.hpp"
#include "server/read_blocks.hpp"

namespace server {

static_assert(kReadBlockBytes == http::kMaxHeadBytes, "a read block holds the largest head");

void ReadBuffer::Acquire() {
  if (bytes == nullptr) bytes = TakeReadBlock();
}

void ReadBuffer::Release() {
  if (bytes != nullptr) GiveBackReadBlock(bytes);
  // Null marks the block as returned, so a later Release, such as the destructor's, cannot give it
  // back twice.
  bytes = nullptr;
}

void ReadBuffer::Compact() {
  if (begin > 0) {
    // Mostly the request just served was all there was: nothing to move.
    if (begin < end) std::memmove(bytes, bytes + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  if (!carry.empty()) {
    std::size_t n = std::min(carry.size(), http::kMaxHeadBytes - end);
    std::memcpy(bytes + end, carry.data(), n);
    end += n;
    carry.erase(0, n);
  }
  // Rarely used: its room is given back once it is empty.
  if (carry.empty() && carry.capacity() > std::string().capacity()) std::string().swap(carry);
}

std::string ReadBuffer::TakeUnread() {
  std::string unread;
  if (bytes != nullptr) unread.assign(bytes + begin, end - begin);
  unread.append(carry);
  // The block, if held, stays held until Release.
  begin = end = 0;
  std::string().swap(carry);
  return unread;
}

}  // namespace server
