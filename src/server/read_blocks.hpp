// Blocks for reading requests, kept per thread.
//
// A connection holds a block only while a request is being read or served and gives it back
// between requests, so an idle keep-alive connection holds none. A thread keeps a few blocks it
// was given back ready for reuse; beyond those, a block's page goes back to the system (the block
// itself stays with the thread and is touched in again when it is next taken), so a burst of
// connections does not leave its memory behind.
#pragma once

#include <cstddef>

namespace server {

// The size of a block: one page, the bound of a request head.
inline constexpr std::size_t kReadBlockBytes = 4096;

// A block of kReadBlockBytes, page-aligned; its contents are unspecified.
char* TakeReadBlock();

// Returns a block from TakeReadBlock, on any thread.
void GiveBackReadBlock(char* block);

}  // namespace server
