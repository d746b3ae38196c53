// How busy each I/O thread has been lately, and when an idle keep-alive connection moves from a
// busier thread to the least busy one.
//
// A reverse proxy keeps a pool of upstream connections and reuses the one given back last, so a
// few of them carry most of its requests, and once the pool is open no connections arrive to be
// shared out (connection_spread.hpp). So each I/O thread counts the requests it serves, publishes
// its rate once per window (kLoadWindow), and while it has served clearly more than the least busy
// thread it hands connections that have just gone idle to that thread. Every figure is in requests
// per window. Moves are rare and bounded: a thread acts only on a gap wider than a dead band,
// moves at most kMaxMovesPerWindow connections a window, each carrying less than the gap (so
// every move lowers the sum of the threads' squared loads: no circles), and a connection that
// moved stays kSettleWindows where it went.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace server {

inline constexpr std::chrono::milliseconds kLoadWindow{100};
// A move's load shows in the taker's own count over about two windows; until then it counts in
// the taker's `incoming` and the giver's `outgoing`, halved once a window as the rates catch up.
inline constexpr std::uint32_t kSettleWindows = 10;
inline constexpr std::uint32_t kMaxMovesPerWindow = 4;
// A thread with nothing served and nothing coming for this many windows ends them less often.
inline constexpr std::uint32_t kQuietWindows = 10;
// Threads act only on a gap between the busiest and the least busy thread wider than this share
// of the mean, and only while the mean is at least kMinBalancedRate: below it the load is too
// light for its spread to matter and the counts are mostly noise.
inline constexpr std::uint32_t kGapPercent = 8;
inline constexpr std::uint32_t kMinBalancedRate = 200;

// The part of one I/O thread's load that the others read, on a cache line of its own: written by
// its own thread once a window and on each move, by another thread only when it moves a
// connection here; never per request.
struct alignas(64) PublishedLoad {
  std::atomic<std::uint32_t> rate{0};      // the owner's requests per window lately
  std::atomic<std::uint32_t> incoming{0};  // carried by connections moved here lately
  std::atomic<std::uint32_t> outgoing{0};  // carried by connections moved away lately

  // The load as it will be once the recent moves show in the rate.
  std::uint32_t Estimate() const;
};

// One connection's recent requests, kept by its task and taken along when it moves. Windows are
// numbered by the steady clock, the same on every thread.
struct ConnectionLoad {
  std::uint32_t window = 0;       // the window `count` belongs to
  std::uint32_t count = 0;        // requests in that window
  std::uint32_t previous = 0;     // requests in the window just before it
  std::uint32_t stays_until = 0;  // moved lately: stays up to this window

  void Count(std::uint32_t now);
  // Requests per window lately, as far as `now`: the larger of the last full window and the one
  // under way.
  std::uint32_t Carried(std::uint32_t now);
};

// Whether a connection carrying `carried` should move from a thread whose estimated load is
// `from` to one at `to`, with `mean` the threads' mean: the gap is wider than the dead band
// (kGapPercent of the mean) and the connection carries at most 7/8 of it, so that the gap left,
// either way round, is clearly narrower.
bool WorthMoving(std::uint32_t from, std::uint32_t to, std::uint32_t mean, std::uint32_t carried);

// The window under way at `now`.
std::uint32_t WindowAt(std::chrono::steady_clock::time_point now);

// One I/O thread's side of the balance. Every member function runs on that thread; the only
// shared memory is the threads' PublishedLoads.
class alignas(64) ThreadBalance {
 public:
  static constexpr std::size_t kStay = static_cast<std::size_t>(-1);
  enum class Mode {
    kBalanced,
    kNever,      // connections stay where they were accepted
    kEveryIdle,  // tests: every connection that goes idle moves to the next thread
  };

  // `loads`: every I/O thread's PublishedLoad (outliving this), `self` the index of this one.
  ThreadBalance(std::span<PublishedLoad* const> loads, std::size_t self, Mode mode);

  // After each answer of a connection.
  void CountRequest(ConnectionLoad& connection) {
    ++served_;
    connection.Count(window_);
    if (resting_) [[unlikely]]
      Wake();
  }

  // Ends the window under way at `now` (called about every kLoadWindow): publishes this thread's
  // rate and decides whether it sheds load in the next one.
  void EndWindow(std::chrono::steady_clock::time_point now);
  // Whether EndWindow found nothing to do in the last kQuietWindows (no load here, none coming):
  // the caller may then rest, calling it less often, after Rest.
  bool Quiet() const { return quiet_windows_ >= kQuietWindows; }
  // Until the next EndWindow or Unrest: the next request calls `wake(arg)`, once, so that the
  // caller ends windows at once again when load comes back.
  void Rest(void (*wake)(void*), void* arg) {
    wake_ = wake;
    wake_arg_ = arg;
    resting_ = true;
  }
  void Unrest() { resting_ = false; }

  // For a connection that has just gone idle (nothing unread, no answer pending): the index of
  // the thread it should move to now, counting the move in both threads' loads, or kStay.
  std::size_t MoveTarget(ConnectionLoad& connection);

 private:
  void Wake() {
    resting_ = false;
    wake_(wake_arg_);
  }

  std::span<PublishedLoad* const> loads_;
  std::size_t self_;
  Mode mode_;
  std::uint64_t served_ = 0;
  std::uint64_t served_before_ = 0;  // served_ when the last window ended
  std::chrono::steady_clock::time_point window_began_{};
  std::uint32_t window_ = 0;
  std::uint32_t rate_ = 0;  // smoothed requests per window
  std::uint32_t mean_ = 0;  // the threads' mean estimate when the window ended
  std::uint32_t moves_left_ = 0;
  std::uint32_t quiet_windows_ = 0;
  bool resting_ = false;
  void (*wake_)(void*) = nullptr;
  void* wake_arg_ = nullptr;
  bool shedding_ = false;  // this thread was clearly the busier one when the window ended
};

}  // namespace server
