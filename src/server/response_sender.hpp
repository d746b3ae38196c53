// Sending the answers of one connection: heads (response_writer.hpp), bodies from memory or from
// a file (sendfile), and answers held back while pipelined requests are already read.
//
// The sender owns the head buffer and the held answers; the connection owns the socket, the
// clock and the responses. Every write is tried at once and awaited only when the socket is
// full. All of it runs on the connection's task.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>

#include "http/http_date.hpp"
#include "http/http_message.hpp"
#include "server/answer_batch.hpp"
#include "server/head_buffer.hpp"
#include "server/read_outcome.hpp"

namespace server {

// What becomes of the connection after an answer.
enum class AfterAnswer {
  kKeepOpen,  // the next request is read
  kClose,     // "Connection: close", then the connection is drained and closed
  kHandOver,  // the connection goes to the response's takeover
};

class ResponseSender {
 public:
  // Answers held back while further pipelined requests are already read are sent together, up
  // to this many bytes.
  static constexpr std::size_t kMaxHeldBytes = 64 * 1024;
  // Bodies up to this size are copied behind their head rather than written from where they
  // are, so that the write has one buffer.
  static constexpr std::size_t kCopyBodyBytes = 2048;

  // `socket` is in non-blocking mode; both, and `batch` when given, must outlive the sender.
  // With a usable `batch` (that of the socket's thread), answers that end a busy stretch of the
  // connection go out in the thread's next batch.
  ResponseSender(boost::asio::ip::tcp::socket& socket, const http::DateClock& clock,
                 AnswerBatch* batch = nullptr)
      : socket_(socket),
        clock_(clock),
        batch_(batch != nullptr && batch->Usable() ? batch : nullptr) {}
  ResponseSender(const ResponseSender&) = delete;
  ResponseSender& operator=(const ResponseSender&) = delete;

  // How far SendNow got.
  enum class Step {
    kDone,     // the answer went out whole, or is held back
    kFailed,   // the connection failed
    kPending,  // the rest goes out with FinishSend (the socket was full, or the body is a file)
    kBatched,  // the answer is in the thread's batch: see SettleBatched
  };

  // Sends the answer to `request` as far as it can without waiting, or holds it back when the
  // connection stays open, the next request is already read (`next_waiting`), the body is not
  // sent with sendfile (a file body with its bytes in memory is written like text) and the held
  // answers stay within kMaxHeldBytes. Lets go of the response's file once it is sent. Most
  // answers are done here, without a coroutine; after kPending, FinishSend must be awaited next,
  // with the same response, before anything else is sent. kBatched only when the connection
  // stays open and nothing of a next request is read: the task must then let the handlers queued
  // before it run (Requeue) and call SettleBatched before anything else.
  Step SendNow(const http::Request& request, http::Response& response, AfterAnswer after,
               bool next_waiting);
  // How the batched answer went: kDone, kFailed, or kPending with the rest for FinishSend.
  Step SettleBatched(http::Response& response);
  // The rest of an answer SendNow left pending. False when the connection failed.
  boost::asio::awaitable<bool> FinishSend(http::Response& response);

  // SendNow, then FinishSend when needed. False when the connection failed.
  boost::asio::awaitable<bool> Send(const http::Request& request, http::Response& response,
                                    AfterAnswer after, bool next_waiting);

  // True while answers are held back.
  bool Holding() const { return !held_.empty(); }
  // Sends the answers held back and gives back their room. False when the connection failed.
  boost::asio::awaitable<bool> FlushHeld();

  // Sends the plain-text answer to a request that cannot be read, with "Connection: close".
  // False when the connection failed. `refusal` must outlive the step (a by-value argument would
  // be a temporary inside the caller's co_await, which GCC 12 may destroy twice).
  boost::asio::awaitable<bool> Refuse(const Refusal& refusal);

 private:
  boost::asio::ip::tcp::socket& socket_;
  const http::DateClock& clock_;
  AnswerBatch* batch_;          // null: every answer is sent at once
  ssize_t batched_result_ = 0;  // set by the batch: see AnswerBatch::Add
  HeadBuffer head_;             // the serialised head of the answer being sent, reused
  std::string held_;            // answers held back, heads and bodies
  // After kPending: what is left to write (views of held_, head_ and the response's body), or
  // the file path when `pending_file_`.
  std::array<boost::asio::const_buffer, 3> pending_;
  bool pending_file_ = false;
};

// Makes `response` ready for the next request's handler; keeps its room, except a body grown
// past kKeepBodyBytes, so that an idle connection stays small.
inline constexpr std::size_t kKeepBodyBytes = 64 * 1024;
void ResetResponse(http::Response& response);

}  // namespace server
