#include "server/thread_balance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using server::ConnectionLoad;
using server::kLoadWindow;
using server::PublishedLoad;
using server::ThreadBalance;
using server::WorthMoving;
using Clock = std::chrono::steady_clock;

TEST(WorthMoving, OnlyAGapPastTheDeadBandThatTheMoveClearlyNarrows) {
  struct Case {
    const char* name;
    std::uint32_t from, to, mean, carried;
    bool move;
  };
  const Case cases[] = {
      {"a wide gap, a small connection", 1200, 800, 1000, 50, true},
      {"half the gap: the two end level", 1200, 800, 1000, 200, true},
      {"the taker ends ahead, by a quarter of the gap", 1200, 800, 1000, 350, true},
      {"further ahead: hardly narrower", 1200, 800, 1000, 351, false},
      {"a gap within the dead band", 1040, 970, 1000, 10, false},
      {"from the less busy thread", 800, 1200, 1000, 50, false},
      {"an idle connection carries nothing", 1200, 800, 1000, 0, false},
      {"too light a load to be worth balancing", 150, 0, 100, 10, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorthMoving(c.from, c.to, c.mean, c.carried), c.move) << c.name;
  }
}

TEST(ConnectionLoad, CarriesTheLargerOfItsLastFullWindowAndTheOneUnderWay) {
  ConnectionLoad load;
  for (int i = 0; i < 30; ++i) load.Count(7);
  for (int i = 0; i < 5; ++i) load.Count(8);
  EXPECT_EQ(load.Carried(8), 30u);  // the full window before beats the few so far
  EXPECT_EQ(load.Carried(9), 5u);   // window 8 is now the last full one
  EXPECT_EQ(load.Carried(12), 0u);  // silent for whole windows: carries nothing
}

// Threads with fixed connections, each connection with a fixed number of requests per window,
// run window by window: every thread counts its connections' requests, ends its window, and
// then each of its connections goes idle once and may move.
class Threads {
 public:
  explicit Threads(std::size_t count) : loads_(count), owners_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      owners_[i] = std::make_unique<PublishedLoad>();
      loads_[i] = owners_[i].get();
    }
    for (std::size_t i = 0; i < count; ++i) {
      balances_.push_back(
          std::make_unique<ThreadBalance>(loads_, i, ThreadBalance::Mode::kBalanced));
      balances_.back()->EndWindow(now_);  // as each I/O thread does when it starts
    }
  }

  struct Connection {
    std::size_t thread;
    std::uint32_t per_window;
    ConnectionLoad load;
  };

  void Add(std::size_t thread, std::uint32_t per_window) {
    connections_.push_back({thread, per_window, {}});
  }

  // Runs one window; returns how many connections moved at its end.
  int RunWindow() {
    now_ += kLoadWindow;
    for (Connection& c : connections_) {
      for (std::uint32_t i = 0; i < c.per_window; ++i) balances_[c.thread]->CountRequest(c.load);
    }
    for (auto& balance : balances_) balance->EndWindow(now_);
    int moves = 0;
    for (Connection& c : connections_) {
      const std::size_t to = balances_[c.thread]->MoveTarget(c.load);
      if (to == ThreadBalance::kStay) continue;
      EXPECT_NE(to, c.thread);
      c.thread = to;
      ++moves;
    }
    return moves;
  }

  // The largest deviation of a thread's requests per window from their mean, in per cent.
  double Deviation() const {
    std::vector<double> per_thread(balances_.size());
    double total = 0;
    for (const Connection& c : connections_) {
      per_thread[c.thread] += c.per_window;
      total += c.per_window;
    }
    const double mean = total / static_cast<double>(per_thread.size());
    double worst = 0;
    for (double load : per_thread) worst = std::max(worst, std::abs(load - mean) / mean * 100);
    return worst;
  }

 private:
  std::vector<PublishedLoad*> loads_;
  std::vector<std::unique_ptr<PublishedLoad>> owners_;
  std::vector<std::unique_ptr<ThreadBalance>> balances_;
  std::vector<Connection> connections_;
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
};

// A proxy's pool as it comes to be used: accepted evenly, but the connections given back last
// carry most requests, so a few threads serve nearly everything. The threads level out within a
// few windows, and then stop moving connections: no storm, no back and forth.
TEST(ThreadBalance, LevelsAProxysSkewedPoolAndThenSettles) {
  constexpr std::size_t kThreads = 5;
  Threads threads(kThreads);
  for (std::size_t i = 0; i < 60; ++i) {
    // Every thread holds 12 connections; those on threads 0 and 1 are the busy ones.
    const std::size_t thread = i % kThreads;
    threads.Add(thread, thread < 2 ? 40 + static_cast<std::uint32_t>(i % 7) * 5 : 4);
  }
  ASSERT_GT(threads.Deviation(), 100.0);
  int moves = 0;
  for (int window = 0; window < 40; ++window) moves += threads.RunWindow();
  EXPECT_LT(threads.Deviation(), 10.0);
  EXPECT_GT(moves, 0);
  EXPECT_LT(moves, 60);  // fewer moves than connections
  int late_moves = 0;
  for (int window = 0; window < 60; ++window) late_moves += threads.RunWindow();
  EXPECT_EQ(late_moves, 0);
  EXPECT_LT(threads.Deviation(), 10.0);
}

// Even pools are left alone, and so is a gap that no connection is small enough to narrow
// without reversing it.
TEST(ThreadBalance, LeavesLevelThreadsAndUnfixableGapsAlone) {
  Threads level(4);
  for (std::size_t i = 0; i < 40; ++i) level.Add(i % 4, 50 + static_cast<std::uint32_t>(i % 3));
  int moves = 0;
  for (int window = 0; window < 50; ++window) moves += level.RunWindow();
  EXPECT_EQ(moves, 0);

  Threads lumpy(2);
  lumpy.Add(0, 600);  // one connection each: moving either would only swap the threads
  lumpy.Add(1, 400);
  moves = 0;
  for (int window = 0; window < 50; ++window) moves += lumpy.RunWindow();
  EXPECT_EQ(moves, 0);
}

// A busy thread moves at most kMaxMovesPerWindow connections a window, and a connection that has
// just moved stays where it went for kSettleWindows.
TEST(ThreadBalance, MovesAreBoundedPerWindowAndAMovedConnectionStays) {
  std::vector<std::unique_ptr<PublishedLoad>> owners;
  std::vector<PublishedLoad*> loads;
  for (int i = 0; i < 2; ++i) {
    owners.push_back(std::make_unique<PublishedLoad>());
    loads.push_back(owners.back().get());
  }
  ThreadBalance busy(loads, 0, ThreadBalance::Mode::kBalanced);
  ThreadBalance other(loads, 1, ThreadBalance::Mode::kBalanced);
  std::vector<ConnectionLoad> connections(100);
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  busy.EndWindow(now);
  other.EndWindow(now);
  for (auto& c : connections) {
    for (int i = 0; i < 10; ++i) busy.CountRequest(c);
  }
  busy.EndWindow(now += kLoadWindow);
  std::size_t moved = 0;
  for (auto& c : connections) moved += busy.MoveTarget(c) == 1 ? 1 : 0;
  EXPECT_EQ(moved, server::kMaxMovesPerWindow);
  EXPECT_EQ(loads[1]->incoming.load(), moved * 10);
  EXPECT_EQ(loads[0]->outgoing.load(), moved * 10);

  // The first connection moved; back on a busy thread at once, it stays put there.
  loads[0]->rate.store(0);
  loads[0]->outgoing.store(0);
  for (int i = 0; i < 2000; ++i) other.CountRequest(connections[1]);
  other.EndWindow(now);
  EXPECT_EQ(other.MoveTarget(connections[0]), ThreadBalance::kStay);
  EXPECT_EQ(other.MoveTarget(connections[50]), 0u);  // one that has not moved may
}

// A thread that rests while idle is woken by its next request, once, and not by one after it
// has ended a window again.
TEST(ThreadBalance, ARestingThreadIsWokenByItsNextRequestOnce) {
  PublishedLoad own;
  PublishedLoad other;
  PublishedLoad* loads[] = {&own, &other};
  ThreadBalance balance(loads, 0, ThreadBalance::Mode::kBalanced);
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  for (std::uint32_t i = 0; i <= server::kQuietWindows; ++i) balance.EndWindow(now += kLoadWindow);
  ASSERT_TRUE(balance.Quiet());
  int wakes = 0;
  balance.Rest([](void* count) { ++*static_cast<int*>(count); }, &wakes);
  ConnectionLoad connection;
  balance.CountRequest(connection);
  balance.CountRequest(connection);
  EXPECT_EQ(wakes, 1);
  balance.EndWindow(now += std::chrono::seconds(1));
  EXPECT_FALSE(balance.Quiet());
  balance.CountRequest(connection);
  EXPECT_EQ(wakes, 1);
}

}  // namespace
