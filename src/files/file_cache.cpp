/*
 * Two shared entries sit behind one mutex, and each change to them raises the generation under
 * that same lock, so FindAll pairs its copy of the entries with the exact number they belong to.
 */
#include "files/file_cache.hpp"

#include <utility>

namespace files {

FileCache::FileCache(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<const CachedFile> FileCache::Find(Slot slot) const {
  std::lock_guard lock(mu_);
  return slots_[static_cast<std::size_t>(slot)];
}

FileCache::Entries FileCache::FindAll(std::uint64_t& generation) const {
  std::lock_guard lock(mu_);
  generation = generation_.load(std::memory_order_relaxed);
  return slots_;
}

std::shared_ptr<const CachedFile> FileCache::Insert(Slot slot,
                                                    std::shared_ptr<const CachedFile> file) {
  std::lock_guard lock(mu_);
  auto& entry = slots_[static_cast<std::size_t>(slot)];
  // The first insert wins: of two misses racing for a slot, the later gets the earlier's entry
  // back and the generation stays put.
  if (!entry) {
    entry = std::move(file);
    generation_.fetch_add(1, std::memory_order_release);
  }
  return entry;
}

void FileCache::Sweep() {
  const auto now = clock_();
  // Locals are destroyed in reverse order, so this must be declared before the lock.
  Entries dropped;  // closed outside the lock
  std::lock_guard lock(mu_);
  bool changed = false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] && now - slots_[i]->opened_at > kCacheEntryLifetime) {
      dropped[i] = std::move(slots_[i]);
      changed = true;
    }
  }
  if (changed) generation_.fetch_add(1, std::memory_order_release);
}

}  // namespace files
