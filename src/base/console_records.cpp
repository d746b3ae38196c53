#include "base/console_records.hpp"

#include <algorithm>

namespace console::records {
namespace {

// Past this much room an emptied buffer gives its memory back rather than keep it.
constexpr std::size_t kKeptRoomBytes = 1 << 20;
// The least room a buffer grows to.
constexpr std::size_t kInitialRoomBytes = 4096;

}  // namespace

void Bytes::Append(std::string_view bytes) { PutBytes(Extend(bytes.size()), bytes); }

void Bytes::Clear() {
  size_ = 0;
  if (capacity_ > kKeptRoomBytes) {
    data_.reset();
    capacity_ = 0;
  }
}

void Bytes::Swap(Bytes& other) noexcept {
  data_.swap(other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

void Bytes::Grow(std::size_t n) {
  const std::size_t capacity = std::max({capacity_ * 2, size_ + n, kInitialRoomBytes});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void Merger::Merge(std::span<const std::string_view> runs, std::uint64_t before, Bytes& out,
                   Bytes& later) {
  const auto load = [](Cursor& c) {
    std::memcpy(&c.stamp, c.at, sizeof c.stamp);
    std::memcpy(&c.length, c.at + sizeof c.stamp, sizeof c.length);
  };
  cursors_.clear();
  for (std::string_view run : runs) {
    if (run.empty()) continue;
    Cursor& c = cursors_.emplace_back(Cursor{run.data(), run.data() + run.size(), 0, 0});
    load(c);
  }
  while (!cursors_.empty()) {
    // The run whose record comes first, and the first record of all the others: the chosen run
    // goes on while its records come before that one (on equal stamps, the earlier run first).
    std::size_t first = 0;
    for (std::size_t i = 1; i < cursors_.size(); ++i) {
      if (cursors_[i].stamp < cursors_[first].stamp) first = i;
    }
    std::size_t next = cursors_.size();  // none
    for (std::size_t i = 0; i < cursors_.size(); ++i) {
      if (i != first && (next == cursors_.size() || cursors_[i].stamp < cursors_[next].stamp)) {
        next = i;
      }
    }
    const bool alone = next == cursors_.size();
    const std::uint64_t bound = alone ? 0 : cursors_[next].stamp;
    const bool bound_goes_first_on_ties = next < first;
    Cursor& c = cursors_[first];
    for (;;) {
      const char* text = c.at + kHeadBytes;
      if (c.stamp < before) {
        PutBytes(out.Extend(c.length), {text, c.length});
      } else {
        later.Append({c.at, kHeadBytes + c.length});
      }
      c.at = text + c.length;
      if (c.at == c.end) {
        cursors_.erase(cursors_.begin() + static_cast<std::ptrdiff_t>(first));
        break;
      }
      load(c);
      if (!alone && (c.stamp > bound || (c.stamp == bound && bound_goes_first_on_ties))) break;
    }
  }
}

}  // namespace console::records
