#include "auth/session_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace auth {
namespace {

using repository::SessionToken;
using repository::User;

SessionToken TokenOf(std::uint32_t n) {
  SessionToken token{};
  std::memcpy(token.data(), &n, sizeof n);
  token[15] = 1;  // never the all-zero token
  return token;
}

TEST(SessionTable, FindsWhatWasAddedAndNothingElse) {
  SessionTable table;
  User alice{"Alice", "", "", "alice", "", "hash"};
  User bob{"Bob", "", "", "bob", "", "hash"};
  EXPECT_EQ(table.Find(TokenOf(1)), nullptr);
  EXPECT_TRUE(table.Add(TokenOf(1), &alice));
  EXPECT_TRUE(table.Add(TokenOf(2), &bob));
  EXPECT_EQ(table.Find(TokenOf(1)), &alice);
  EXPECT_EQ(table.Find(TokenOf(2)), &bob);
  EXPECT_EQ(table.Find(TokenOf(3)), nullptr);
  // A token keeps its first session.
  EXPECT_FALSE(table.Add(TokenOf(1), &bob));
  EXPECT_EQ(table.Find(TokenOf(1)), &alice);
}

// Readers look up while the writer adds far more sessions than the first table holds, so that
// it is replaced several times under them: a session added before a look-up began is always
// found, and tokens never added are never found.
TEST(SessionTable, LookupsDuringGrowthFindEverySessionAddedBefore) {
  constexpr std::uint32_t kSessions = 20000;
  SessionTable table;
  User user{"U", "", "", "u", "", "hash"};
  std::atomic<std::uint32_t> added{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::uint32_t probe = static_cast<std::uint32_t>(r);
      for (;;) {
        std::uint32_t known = added.load(std::memory_order_acquire);
        if (known > 0 && table.Find(TokenOf(probe % known)) != &user) failed = true;
        // Numbers from kSessions up are never added; `probe` wraps around, so it is kept below.
        if (table.Find(TokenOf(kSessions + probe % kSessions)) != nullptr) failed = true;
        probe += 7919;
        if (known == kSessions) return;
      }
    });
  }
  for (std::uint32_t i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(table.Add(TokenOf(i), &user));
    added.store(i + 1, std::memory_order_release);
  }
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(failed);
  for (std::uint32_t i = 0; i < kSessions; ++i) ASSERT_EQ(table.Find(TokenOf(i)), &user) << i;
}

}  // namespace
}  // namespace auth
