#include "server/read_blocks.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool Resident(const char* block) {
  unsigned char in_core = 0;
  EXPECT_EQ(::mincore(const_cast<char*>(block), server::kReadBlockBytes, &in_core), 0);
  return (in_core & 1) != 0;
}

// Each case runs on a thread of its own: the blocks are kept per thread.
template <typename Fn>
void OnFreshThread(Fn fn) {
  std::thread(fn).join();
}

TEST(ReadBlocks, AreWholePagesAndComeBackForReuse) {
  OnFreshThread([] {
    char* a = server::TakeReadBlock();
    char* b = server::TakeReadBlock();
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % server::kReadBlockBytes, 0u);
    std::memset(a, 'x', server::kReadBlockBytes);
    server::GiveBackReadBlock(a);
    EXPECT_EQ(server::TakeReadBlock(), a);  // the last given back is taken first
    server::GiveBackReadBlock(a);
    server::GiveBackReadBlock(b);
  });
}

TEST(ReadBlocks, OnlyBlocksUnusedForAWholeIntervalGiveTheirPagesBack) {
  OnFreshThread([] {
    std::vector<char*> taken;
    for (int i = 0; i < 4; ++i) {
      taken.push_back(server::TakeReadBlock());
      std::memset(taken.back(), 'x', server::kReadBlockBytes);
    }
    for (char* block : taken) server::GiveBackReadBlock(block);
    server::TrimReadBlocks();  // the interval starts: nothing was unused for a whole one yet
    for (char* block : taken) EXPECT_TRUE(Resident(block));

    // One block is used during the next interval; the three below it in the stack are not.
    char* used = server::TakeReadBlock();
    EXPECT_EQ(used, taken.back());
    server::GiveBackReadBlock(used);
    server::TrimReadBlocks();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Resident(taken[i])) << i;
    EXPECT_TRUE(Resident(used));

    // A block whose page went back is still usable; it reads as zeros until written.
    std::vector<char*> again;
    for (int i = 0; i < 4; ++i) again.push_back(server::TakeReadBlock());
    for (char* block : again) block[0] = 'y';
    for (char* block : again) server::GiveBackReadBlock(block);
  });
}

}  // namespace
