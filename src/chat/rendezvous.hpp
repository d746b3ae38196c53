// A queue with no room: a post completes only at the moment the taker takes the item.
//
// Several queues that one taker waits on together share one TakerSignal: its mutex guards the
// pending posts of all of them, and its condition variable wakes the taker when any of them gets a
// post. Posters may run on any thread and post at once; each post is taken exactly once, in the
// order posted within its queue, and never lost. Only the taker (the hub) takes.
//
// A taker may let the tasks that post to it do its work while it is idle (TakerSignal::combiner):
// a coroutine's post then runs the taker's cycles on the posting thread, under the taker's
// ownership, rather than waking the taker's thread, which costs two thread switches per item.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace chat {

namespace asio = boost::asio;

// A taker whose work its posters may do for it.
class Combiner {
 public:
  // Called with the signal's mutex held by `lock`, right after a coroutine's post. Either does
  // the taker's work on the calling thread while the taker is idle (letting go of the mutex
  // meanwhile; it is held again on return) or leaves the item for later. Returns false when the
  // taker's thread is to be woken for the item, true when that is not needed.
  virtual bool OfferLocked(std::unique_lock<std::mutex>& lock) = 0;

 protected:
  ~Combiner() = default;
};

struct TakerSignal {
  std::mutex mutex;
  std::condition_variable ready;  // notified after every post the taker is to wake for
  Combiner* combiner = nullptr;   // set before the first post, when the taker allows it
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
  // then resumes on its own executor. With a combiner the taker's work may run on the calling
  // thread before this returns to the coroutine's executor.
  asio::awaitable<void> Post(T item);
  // Posts `item` and blocks the calling thread until the taker has taken it. Not for I/O threads.
  void PostAndWait(T item);

  // Taker side, with the signal's mutex held: whether a post waits, and taking the oldest one.
  // The caller runs `on_taken` after letting go of the mutex.
  bool ReadyLocked() const { return !pending_.empty(); }
  Pending TakeLocked();

 private:
  // Post() that lets the combiner, if any, do the taker's work at once.
  void PostOffering(T item, std::function<void()> on_taken);

  TakerSignal& signal_;
  std::deque<Pending> pending_;  // guarded by signal_.mutex
};

}  // namespace chat
