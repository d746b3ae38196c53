// A chat text as it goes out to many connections: made once, its frame header encoded once, and
// shared by every send queue that holds it, never copied per connection.
//
// Threads: a SharedText may be copied, moved and dropped on any thread (the count is atomic); the
// text itself never changes after Make(). Copies are meant for the slow path (a connection that
// has to keep a text for later); a batch handed to an I/O thread holds one reference per text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "websocket/frame.hpp"
#include "websocket/frame_writer.hpp"

namespace websocket {

class SharedText {
 public:
  SharedText() = default;
  // A final frame with `opcode` (a text message unless told) carrying `payload` (taken over, not
  // copied).
  static SharedText Make(std::string payload, std::uint8_t opcode = kOpText);

  SharedText(const SharedText& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(SharedText other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedText() { Release(); }

  explicit operator bool() const { return block_ != nullptr; }
  std::string_view Payload() const { return block_->payload; }
  // The frame's header: FIN, the opcode, no mask, the payload's length in its shortest form.
  std::string_view Header() const {
    return {reinterpret_cast<const char*>(block_->header), block_->header_size};
  }
  // Header and payload.
  std::size_t FrameSize() const { return block_->header_size + block_->payload.size(); }
  std::uint8_t Opcode() const { return block_->header[0] & 0x0f; }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs{1};
    std::uint8_t header_size = 0;
    std::uint8_t header[kMaxServerFrameHeader];
    std::string payload;
  };

  explicit SharedText(Block* block) : block_(block) {}
  void Release() noexcept {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

inline SharedText SharedText::Make(std::string payload, std::uint8_t opcode) {
  Block* block = new Block;
  block->payload = std::move(payload);
  block->header_size =
      static_cast<std::uint8_t>(EncodeFrameHeader(opcode, block->payload.size(), block->header));
  return SharedText(block);
}

}  // namespace websocket
