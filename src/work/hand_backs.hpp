// Hand-backs in flight to an I/O context: completions that a thread outside the context (a worker
// pool's thread) has yet to post to it, or is still posting.
//
// Stopping a context does not wait for them, and its work guards do not keep it alive, so
// whoever destroys a context that may have been handed work calls WaitForHandBacks first, after
// the context's own threads have ended (no new hand-back can begin then). The posting thread
// counts a hand-back from the moment the work leaves the context's thread until its last touch
// of the context; the count lives in the context itself.
#pragma once

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <memory>

namespace work {

namespace asio = boost::asio;

// One hand-back, counted from construction (on one of the context's threads, before the work is
// handed out) until End(), which the posting thread calls after its last touch of the context.
// End() itself touches only the count, which outlives the context while a HandBack holds it:
// the context may be gone by the time the decrement is made.
class HandBack {
 public:
  explicit HandBack(asio::execution_context& context);
  void End();

 private:
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
};

// Blocks until every hand-back begun on `context` has ended. Not for an I/O thread: meant for
// the teardown of a context, where the wait lasts as long as the jobs still running.
void WaitForHandBacks(asio::execution_context& context);

}  // namespace work
