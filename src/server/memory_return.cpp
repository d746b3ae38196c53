#include "server/memory_return.hpp"

#include <malloc.h>

namespace server {
namespace {

// Blocks from this size up are mapped on their own; also the free room an arena top may keep.
constexpr int kMappedBlockBytes = 128 * 1024;

}  // namespace

void ReturnFreedMemoryPromptly() {
  // Setting either value explicitly also turns off glibc's dynamic adjustment of both.
  (void)mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  (void)mallopt(M_TRIM_THRESHOLD, kMappedBlockBytes);
  // No extra room when an arena grows, nor kept beyond the trim threshold when it shrinks: each
  // thread's arena would otherwise keep another 128 KiB resident for good.
  (void)mallopt(M_TOP_PAD, 0);
}

}  // namespace server
