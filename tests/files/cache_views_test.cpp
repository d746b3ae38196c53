#include "files/cache_views.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using files::CachedFile;
using files::CacheViews;
using files::FileCache;
using Slot = FileCache::Slot;

struct Fixture {
  std::chrono::steady_clock::time_point now{};
  FileCache cache{[this] { return now; }};
  CacheViews views{cache};

  std::shared_ptr<const CachedFile> Enter(Slot slot) {
    auto file = std::make_shared<CachedFile>();
    file->opened_at = now;
    return cache.Insert(slot, std::move(file));
  }
  void Expire() {
    now += files::kCacheEntryLifetime + std::chrono::seconds(1);
    cache.Sweep();
  }
};

TEST(CacheViews, FollowTheCacheAndHoldEntriesUnderTheirOwnCount) {
  Fixture f;
  EXPECT_EQ(f.views.Find(Slot::kStored), nullptr);
  std::shared_ptr<const CachedFile> entered = f.Enter(Slot::kStored);
  std::shared_ptr<const CachedFile> seen = f.views.Find(Slot::kStored);
  EXPECT_EQ(seen.get(), entered.get());
  EXPECT_EQ(f.views.Find(Slot::kGzip), nullptr);

  // Answers that hold the entry count on the view's count, not on the cache's.
  const long shared = entered.use_count();
  std::vector<std::shared_ptr<const CachedFile>> answers(10, f.views.Find(Slot::kStored));
  EXPECT_EQ(entered.use_count(), shared);

  // A dropped entry is gone from the view at the next look, and stays alive for its answers.
  std::weak_ptr<const CachedFile> old = entered;
  entered.reset();
  seen.reset();
  f.Expire();
  EXPECT_EQ(f.views.Find(Slot::kStored), nullptr);
  EXPECT_FALSE(old.expired());
  answers.clear();
  EXPECT_TRUE(old.expired());

  std::shared_ptr<const CachedFile> again = f.Enter(Slot::kStored);
  EXPECT_EQ(f.views.Find(Slot::kStored).get(), again.get());
}

// Readers on many threads while the entries are replaced under them: each finds either nothing or
// an entry the cache held, which stays whole while the reader keeps it (run under the sanitizers).
TEST(CacheViews, ManyThreadsLookWhileEntriesChange) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (std::shared_ptr<const CachedFile> file = f.views.Find(Slot::kGzip)) {
          EXPECT_TRUE(file->compressed);
        }
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    auto file = std::make_shared<CachedFile>();
    file->compressed = true;
    file->opened_at = f.now;
    (void)f.cache.Insert(Slot::kGzip, std::move(file));
    f.Expire();  // the clock is only moved by this thread; readers never read it
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
