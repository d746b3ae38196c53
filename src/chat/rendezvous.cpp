/*
 * Queues posts under the mutex shared with the taker, then wakes the taker or lets a combiner do
 * its work on the posting thread. The ways to post differ in what completes them: a plain
 * callback, a resumed coroutine or a released thread. Of these, the coroutine form alone makes the
 * offer to the combiner.
 */
#include "chat/rendezvous.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "chat/hub.hpp"

namespace chat {

template <class T>
void Rendezvous<T>::Post(T item, std::function<void()> on_taken) {
  {
    std::lock_guard lock(signal_.mutex);
    pending_.push_back(Pending{std::move(item), std::move(on_taken)});
  }
  signal_.ready.notify_one();
}

template <class T>
void Rendezvous<T>::PostOffering(T item, std::function<void()> on_taken) {
  std::unique_lock lock(signal_.mutex);
  pending_.push_back(Pending{std::move(item), std::move(on_taken)});
  // The item is queued first because the offer may run the taker's cycle at once, and that cycle
  // has to find it.
  if (signal_.combiner && signal_.combiner->OfferLocked(lock)) return;
  lock.unlock();
  signal_.ready.notify_one();
}

template <class T>
asio::awaitable<void> Rendezvous<T>::Post(T item) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &item](auto handler) {
        // std::function needs a copyable target; the completion handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        PostOffering(std::move(item), [shared] {
          auto executor = asio::get_associated_executor(*shared);
          // Posted rather than called, so the coroutine does not resume inside the taker's cycle.
          asio::post(executor, std::move(*shared));
        });
      },
      asio::use_awaitable);
}

template <class T>
void Rendezvous<T>::PostAndWait(T item) {
  std::mutex mutex;
  std::condition_variable taken_signal;
  bool taken = false;
  Post(std::move(item), [&] {
    std::lock_guard lock(mutex);
    taken = true;
    // Notified under the lock: the waiter cannot return and destroy these stack variables before
    // the callback is done with them.
    taken_signal.notify_one();
  });
  std::unique_lock lock(mutex);
  taken_signal.wait(lock, [&] { return taken; });
}

template <class T>
typename Rendezvous<T>::Pending Rendezvous<T>::TakeLocked() {
  Pending pending = std::move(pending_.front());
  pending_.pop_front();
  return pending;
}

template class Rendezvous<ConnectionHandle>;
template class Rendezvous<std::string>;

}  // namespace chat
