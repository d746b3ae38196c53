// Room for a request body read from the network, committed as its bytes arrive.
//
// A Content-Length is only what the peer announces: a store sized to it at once would let a peer
// that sends a head and one byte hold megabytes. BodyStore grows its room geometrically, never
// past the announced length, so that what a connection holds follows what it has received. Its
// memory comes from malloc and grows with realloc, which moves large blocks by remapping their
// pages rather than copying them (see memory_return.hpp): bytes are read into place once.
//
// One store per connection, used by one task at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace server {

class BodyStore {
 public:
  BodyStore() = default;
  ~BodyStore();
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // Starts a body of `length` announced bytes, empty; keeps the room of the last body up to
  // `length`.
  void Start(std::size_t length);
  // Appends `bytes` (at most what the announced length still allows).
  void Append(std::string_view bytes);
  // Room for the next read, at most up to the announced length: empty once the body is
  // complete. Grows the store when it is full. Committed with Filled().
  std::span<char> Room();
  // Counts `n` bytes read into the last Room().
  void Filled(std::size_t n) { size_ += n; }

  std::string_view View() const { return {data_, size_}; }
  std::size_t Missing() const { return length_ - size_; }
  std::size_t Capacity() const { return capacity_; }

  // Gives the room back when it is larger than `keep` bytes, so that an idle connection stays
  // small.
  void Shrink(std::size_t keep);

 private:
  // Makes the room at least `wanted` bytes, at least doubling it, at most `length_`.
  void Grow(std::size_t wanted);

  char* data_ = nullptr;
  std::size_t size_ = 0;      // bytes of the body stored so far
  std::size_t capacity_ = 0;  // bytes of room allocated
  std::size_t length_ = 0;    // the announced length
};

}  // namespace server
