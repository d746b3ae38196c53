// The bytes read from one connection and not yet used.
#pragma once

#include <cstddef>
#include <string>

namespace server {

// The unread bytes are bytes[begin, end); the views of the current request point into `bytes`,
// so it is compacted only between requests. `bytes` is a block of its thread's (read_blocks.hpp)
// of http::kMaxHeadBytes, held from the first byte of a request until nothing unread is left, and
// null otherwise.
struct ReadBuffer {
  char* bytes = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
  // Bytes read past a chunked body when they could not be read into `bytes`; they come first.
  std::string carry;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Release(); }

  // Takes a block if none is held.
  void Acquire();
  // Gives the block back; only while nothing unread is held.
  void Release();
  // Moves the unread bytes to the front and then as many carried ones as fit behind them.
  void Compact();
  // Moves every unread byte, the carried ones included, out.
  std::string TakeUnread();
};

}  // namespace server
