// A queue with no room: a post completes only at the moment the taker takes the item.
//
// Several queues that one taker waits on together share one TakerSignal: its mutex guards the
// pending posts of all of them, and its condition variable wakes the taker when any of them gets a
// post. Posters may run on any thread and post at once; each post is taken exactly once, in the
// order posted within its queue, and never lost. Only the taker (the hub) takes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace chat {

namespace asio = boost::asio;

struct TakerSignal {
  std::mutex mutex;
  std::condition_variable ready;  // notified after every post
};

template <class T>
class Rendezvous {
 public:
  // A post waiting to be taken, and what completes it.
  struct Pending {
    T item;
    std::function<void()> on_taken;
  };

  explicit Rendezvous(TakerSignal& signal) : signal_(signal) {}
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Posts `item`; `on_taken` runs on the taker's thread right when the taker takes it.
  void Post(T item, std::function<void()> on_taken);
  // Posts `item` and suspends the calling coroutine until the taker has taken it; the coroutine
  // then resumes on its own executor.
  asio::awaitable<void> Post(T item);
  // Posts `item` and blocks the calling thread until the taker has taken it. Not for I/O threads.
  void PostAndWait(T item);

  // Taker side, with the signal's mutex held: whether a post waits, and taking the oldest one.
  // The caller runs `on_taken` after letting go of the mutex.
  bool ReadyLocked() const { return !pending_.empty(); }
  Pending TakeLocked();

 private:
  TakerSignal& signal_;
  std::deque<Pending> pending_;  // guarded by signal_.mutex
};

}  // namespace chat
