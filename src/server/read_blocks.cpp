#include "server/read_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace server {
namespace {

struct ThreadBlocks {
  // Given back and in memory; taken from the back, so the front holds the longest unused.
  std::vector<char*> ready;
  // The fewest blocks `ready` held since the last trim: that many at its front went unused.
  std::size_t unused_since_trim = 0;
  std::vector<char*> released;  // their pages were given to the system
  ~ThreadBlocks() {
    for (char* block : ready) std::free(block);
    for (char* block : released) std::free(block);
  }
};

thread_local ThreadBlocks blocks;

char* Pop(std::vector<char*>& list) {
  char* block = list.back();
  list.pop_back();
  return block;
}

}  // namespace

char* TakeReadBlock() {
  if (!blocks.ready.empty()) {
    char* block = Pop(blocks.ready);
    blocks.unused_since_trim = std::min(blocks.unused_since_trim, blocks.ready.size());
    return block;
  }
  if (!blocks.released.empty()) return Pop(blocks.released);
  // Page-aligned and one page long, so that its page belongs to it alone and can be released.
  void* block = std::aligned_alloc(kReadBlockBytes, kReadBlockBytes);
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<char*>(block);
}

void GiveBackReadBlock(char* block) { blocks.ready.push_back(block); }

void TrimReadBlocks() {
  const std::size_t unused = std::min(blocks.unused_since_trim, blocks.ready.size());
  for (std::size_t i = 0; i < unused; ++i) {
    // The block stays allocated; only its page is dropped (it reads as zeros when next used).
    (void)::madvise(blocks.ready[i], kReadBlockBytes, MADV_DONTNEED);
    blocks.released.push_back(blocks.ready[i]);
  }
  blocks.ready.erase(blocks.ready.begin(),
                     blocks.ready.begin() + static_cast<std::ptrdiff_t>(unused));
  blocks.unused_since_trim = blocks.ready.size();
}

}  // namespace server
