#include "server/read_blocks.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace server {
namespace {

// Blocks a thread keeps in memory for the next requests.
constexpr std::size_t kHotBlocks = 32;

struct ThreadBlocks {
  std::vector<char*> hot;   // given back recently; their pages are in memory
  std::vector<char*> cold;  // their pages were given to the system
  ~ThreadBlocks() {
    for (char* block : hot) std::free(block);
    for (char* block : cold) std::free(block);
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
  if (!blocks.hot.empty()) return Pop(blocks.hot);
  if (!blocks.cold.empty()) return Pop(blocks.cold);
  // Page-aligned and one page long, so that its page belongs to it alone and can be released.
  void* block = std::aligned_alloc(kReadBlockBytes, kReadBlockBytes);
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<char*>(block);
}

void GiveBackReadBlock(char* block) {
  if (blocks.hot.size() < kHotBlocks) {
    blocks.hot.push_back(block);
    return;
  }
  // The block stays allocated; only its page is dropped, and it reads as zeros when next used.
  (void)::madvise(block, kReadBlockBytes, MADV_DONTNEED);
  blocks.cold.push_back(block);
}

}  // namespace server
