// The in-memory cache of open files behind the file sender.
//
// One entry per representation of a file (as stored; gzip), each holding the open file and
// what the answer needs from its metadata. An entry is shared: the cache holds it, and so does
// every answer that still sends from it (through http::FileBody::keep_open), so dropping an
// entry from the cache closes its file only once the last of those answers is written.
//
// Thread safety: any thread may call every operation at once; one lock guards the slots and is
// held only to copy a pointer in or out. The generation is read without it: readers on the hot
// path keep views of their own (files/cache_views.hpp) and take the lock only when it moved.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace files {

// How long an entry is used after its file was opened; a sweep drops older ones.
inline constexpr std::chrono::seconds kCacheEntryLifetime{10};
// How often the sweep runs.
inline constexpr std::chrono::seconds kCacheSweepInterval{5};

// Files up to this size are also kept in memory: their answers then go out in one write, head
// and body together, which costs less than a write for the head and a sendfile for the body.
inline constexpr std::uint64_t kKeepInMemoryBytes = 256 * 1024;

struct CachedFile {
  base::UniqueFd fd;
  std::uint64_t size = 0;
  // All `size` bytes of the file as read when it was opened, or empty (a larger file, or one
  // that changed while it was read): its answers are then sent from `fd`.
  std::string bytes;
  std::time_t mtime = 0;          // modification time, whole seconds
  std::string last_modified;      // `mtime` as an IMF-fixdate
  std::string_view content_type;  // static text
  bool compressed = false;        // the file is a gzip copy
  std::chrono::steady_clock::time_point opened_at;
};

class FileCache {
 public:
  enum class Slot { kStored = 0, kGzip = 1 };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` tells the time for entry ages (tests pass a clock they move by hand).
  explicit FileCache(Clock clock);
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  static constexpr std::size_t kSlots = 2;
  using Entries = std::array<std::shared_ptr<const CachedFile>, kSlots>;

  // The slot's entry, or null.
  std::shared_ptr<const CachedFile> Find(Slot slot) const;
  // Every slot's entry, and the generation they are of.
  Entries FindAll(std::uint64_t& generation) const;
  // Changes whenever an entry is entered or dropped; never 0.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Enters `file` when the slot is empty; answers the slot's entry (`file` or the one found).
  std::shared_ptr<const CachedFile> Insert(Slot slot, std::shared_ptr<const CachedFile> file);
  // Drops the entries opened more than kCacheEntryLifetime ago.
  void Sweep();
  std::chrono::steady_clock::time_point Now() const { return clock_(); }

 private:
  Clock clock_;
  mutable std::mutex mu_;
  Entries slots_;  // guarded by mu_
  // Written under mu_; on a line of its own, which every reader reads and only changes write.
  alignas(64) std::atomic<std::uint64_t> generation_{1};
};

}  // namespace files
