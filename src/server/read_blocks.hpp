// Blocks for reading requests, kept per thread.
//
// A connection holds a block only while a request is being read or served and gives it back
// between requests, so an idle keep-alive connection holds none. Blocks given back stay with the
// thread for reuse; those that nobody took for a whole trimming interval give their page back to
// the system (the block stays with the thread and is paged in again when next taken), so a burst
// of connections does not leave its memory behind.
#pragma once

#include <cstddef>

namespace server {

// The size of a block: one page, the bound of a request head.
inline constexpr std::size_t kReadBlockBytes = 4096;

// A block of kReadBlockBytes, page-aligned; its contents are unspecified.
char* TakeReadBlock();

// Returns a block from TakeReadBlock, on any thread.
void GiveBackReadBlock(char* block);

// Gives the pages of this thread's blocks that stayed unused since the last call back to the
// system. Called about once a second by each I/O thread.
void TrimReadBlocks();

}  // namespace server
