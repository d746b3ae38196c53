#include "files/cache_views.hpp"

#include <atomic>

namespace files {
namespace {

// The calling thread's view number: threads take them in turn.
std::size_t ThreadViewIndex() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index =
      next.fetch_add(1, std::memory_order_relaxed) % CacheViews::kViews;
  return index;
}

// `shared` under a reference count of its own, which holds the one of `shared` meanwhile.
std::shared_ptr<const CachedFile> OwnCount(std::shared_ptr<const CachedFile> shared) {
  if (!shared) return nullptr;
  const CachedFile* file = shared.get();
  return std::shared_ptr<const CachedFile>(
      file, [held = std::move(shared)](const CachedFile*) mutable { held.reset(); });
}

}  // namespace

std::shared_ptr<const CachedFile> CacheViews::Find(FileCache::Slot slot) {
  View& view = views_[ThreadViewIndex()];
  std::lock_guard lock(view.mu);
  if (view.generation != cache_.Generation()) {
    FileCache::Entries shared = cache_.FindAll(view.generation);
    for (std::size_t i = 0; i < shared.size(); ++i)
      view.entries[i] = OwnCount(std::move(shared[i]));
  }
  return view.entries[static_cast<std::size_t>(slot)];
}

}  // namespace files
