/*
 * Keeps a body in one malloc block that is reused between bodies and enlarged only when full. The
 * reader calls Start, then repeats Room and Filled until Room comes back empty.
 */
#include "server/body_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace server {
namespace {

// The first room given to a body: a page. Larger bodies double it as they arrive.
constexpr std::size_t kFirstRoom = 4 * 1024;

}  // namespace

BodyStore::~BodyStore() { std::free(data_); }

void BodyStore::Start(std::size_t length) {
  length_ = length;
  size_ = 0;
}

void BodyStore::Append(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), Missing());
  if (n == 0) return;
  Grow(size_ + n);
  std::memcpy(data_ + size_, bytes.data(), n);
  size_ += n;
}

std::span<char> BodyStore::Room() {
  if (size_ == length_) return {};
  if (size_ == capacity_) Grow(size_ + 1);
  // Kept room may exceed this body's length, so the smaller of the two bounds the read.
  return {data_ + size_, std::min(capacity_, length_) - size_};
}

void BodyStore::Grow(std::size_t wanted) {
  if (wanted <= capacity_) return;
  // For a length of 10000, successive full stores grow to 4096, 8192 and then 10000 bytes.
  const std::size_t grown =
      std::min(length_, std::max({wanted, capacity_ * 2, std::min(length_, kFirstRoom)}));
  // On failure realloc leaves the old block alive, so data_ must keep it for the destructor.
  void* moved = std::realloc(data_, grown);
  if (moved == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(moved);
  capacity_ = grown;
}

void BodyStore::Shrink(std::size_t keep) {
  if (capacity_ <= keep) return;
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  length_ = 0;
}

}  // namespace server
