// Per-thread views of a FileCache, so that a cache hit writes no memory that other threads write.
//
// Each calling thread gets one of kViews views (threads take them in turn as they first call;
// beyond kViews threads, views are shared). A view copies the cache's entries once per cache
// generation, each under a reference count of its own, so that the answers of one thread count
// their hold on an entry there and not on the entry's shared count. A view keeps its copies until
// the generation moves and that thread looks again: a dropped entry's file may stay open that
// long, at most until the views go.
//
// Thread safety: any thread may call Find at any time; the views must not outlive the cache.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "files/file_cache.hpp"

namespace files {

class CacheViews {
 public:
  static constexpr std::size_t kViews = 64;

  explicit CacheViews(const FileCache& cache) : cache_(cache) {}
  CacheViews(const CacheViews&) = delete;
  CacheViews& operator=(const CacheViews&) = delete;

  // The slot's entry as the cache has it now, or null. The answer may be kept past the cache's
  // end.
  std::shared_ptr<const CachedFile> Find(FileCache::Slot slot);

 private:
  struct alignas(64) View {
    std::mutex mu;                 // uncontended unless more than kViews threads call
    std::uint64_t generation = 0;  // guarded by mu; 0: not filled yet (the cache's is never 0)
    FileCache::Entries entries;    // guarded by mu
  };

  const FileCache& cache_;
  std::array<View, kViews> views_;
};

}  // namespace files
