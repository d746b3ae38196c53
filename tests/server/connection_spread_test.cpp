/*
 * Checks how newly arrived connections are divided among threads that already serve some. A table
 * compares the whole share vector of single calls, and a loop of one-connection calls carries the
 * cursor on. The live counts stay at zero in that loop, so the cursor alone makes the turns.
 */
#include "server/connection_spread.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using server::ShareOut;

struct Case {
  const char* name;
  std::vector<std::size_t> live;
  std::size_t arrived;
  std::size_t cursor;
  std::vector<std::size_t> share;
};

TEST(ShareOut, LevelsTheCountsOfTheThreads) {
  // In the second row 33 live and 31 new make 64, so each thread should end at 16.
  const Case cases[] = {
      {"a burst of 64 on idle threads", {0, 0, 0, 0}, 64, 0, {16, 16, 16, 16}},
      {"the least loaded catch up first", {9, 9, 9, 6}, 31, 0, {7, 7, 7, 10}},
      {"nothing for a thread far ahead", {40, 0, 0, 0}, 30, 0, {0, 10, 10, 10}},
      {"one connection goes to the least loaded", {3, 1, 2, 5}, 1, 0, {0, 1, 0, 0}},
      {"a tie goes to the thread at the cursor", {2, 2, 2, 2}, 1, 2, {0, 0, 1, 0}},
      {"a remainder starts at the cursor", {0, 0, 0}, 4, 1, {1, 2, 1}},
      {"one thread takes everything", {7}, 5, 0, {5}},
      {"nothing arrived", {1, 2}, 0, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    // Filled with 99 so that an entry left unwritten, even one that should be 0, shows.
    std::vector<std::size_t> share(c.live.size(), 99);
    std::size_t cursor = c.cursor;
    ShareOut(c.live, c.arrived, cursor, share);
    EXPECT_EQ(share, c.share) << c.name;
  }
}

// Connections that arrive one at a time, with nothing closing, go round the threads in turn.
TEST(ShareOut, SingleArrivalsTakeTurns) {
  std::vector<std::size_t> live(3, 0);
  std::vector<std::size_t> share(3);
  std::size_t cursor = 0;
  std::vector<std::size_t> order;
  for (int i = 0; i < 6; ++i) {
    ShareOut(live, 1, cursor, share);
    for (std::size_t t = 0; t < 3; ++t) {
      if (share[t] == 1) order.push_back(t);
    }
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
}

}  // namespace
