// The answers of one I/O thread's connections, many sent in one system call (base::SendBatch):
// on this kind of machine entering the kernel costs about as much as a small send itself, and a
// busy thread answers dozens of connections between two waits for readiness.
//
// A connection adds its answer and then goes to the back of its thread's queue (Requeue). The
// first answer of a round posts the round's submit to the same queue, so the submit runs before
// any connection that added to it runs again; a round that reaches kRoundAnswers answers is
// submitted at once, so that the first answers of a long round need not wait for its end and
// their clients can send their next requests while the round goes on. Every send is
// non-blocking: nothing stays in flight after a submit.
//
// Threads: used by the one thread that runs `context`.
#pragma once

#include <sys/types.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <string_view>

#include "base/send_batch.hpp"

namespace server {

class AnswerBatch {
 public:
  // Answers submitted together at most.
  static constexpr unsigned kRoundAnswers = 16;
  static_assert(kRoundAnswers <= base::SendBatch::kEntries);

  explicit AnswerBatch(boost::asio::io_context& context) : context_(context) {}
  AnswerBatch(const AnswerBatch&) = delete;
  AnswerBatch& operator=(const AnswerBatch&) = delete;

  // False where the system offers no ring: answers are sent one by one.
  bool Usable() const { return sends_.Usable(); }

  // Adds the send of `data` to socket `fd`. Before any handler posted to the context after this
  // call runs, `*result` holds the bytes the socket took, or minus the error (-EAGAIN when it
  // took none), or base::SendBatch::kNotSent when the caller must send it itself (always so
  // once the ring has failed). `data` and `result` must stay until then.
  void Add(int fd, std::string_view data, ssize_t* result);

 private:
  void Submit();

  boost::asio::io_context& context_;
  base::SendBatch sends_;
  std::array<ssize_t*, kRoundAnswers> results_{};
  unsigned count_ = 0;
  bool submit_posted_ = false;  // a submit is in the context's queue
};

}  // namespace server
