// Reading requests off one connection: the head within http::kMaxHeadBytes, then the body
// within http::kMaxBodyBytes, into the connection's read block.
//
// The reader owns the read block, the body store and the parsed form; the views of a request it
// filled stay valid until the next BeginRequest. Between requests it holds no block, so an idle
// keep-alive connection costs little. It never writes answers, except the interim
// "100 Continue" that a body read asks for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>
#include <string>

#include "http/http_message.hpp"
#include "http/limits.hpp"
#include "http/multipart.hpp"
#include "http/request_head.hpp"
#include "server/body_reader.hpp"
#include "server/read_buffer.hpp"
#include "server/read_outcome.hpp"

namespace server {

class RequestReader {
 public:
  // `socket` is in non-blocking mode and outlives the reader.
  explicit RequestReader(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts the next request: the bytes already read past the last one move to the front.
  void BeginRequest() { in_.Compact(); }

  // Parses the head from the bytes at hand into `request`: kComplete (the request's body is
  // then empty until ReadBody), kNeedMore (then ReadMore) or kRefused (400 for a malformed head,
  // 431 when the bound is reached).
  ReadEnd ParseHead(http::Request& request);

  // Reads more of the head, then parses again as ParseHead does. With nothing read yet, tries
  // the read at once and otherwise waits for readiness without holding a block, and answers
  // kNeedMore after the wait: a connection that ends there is kGone, not refused. A failed read
  // of a partial head is refused (400 "unexpected EOF", 408, 502).
  boost::asio::awaitable<ReadEnd> ReadMore(http::Request& request);

  // True between requests: nothing of the next request has been read yet.
  bool BetweenRequests() const { return in_.end == 0 && in_.carry.empty(); }
  // Between requests: tries the read at once, without waiting. False when nothing is there yet
  // (the connection is idle, and no block is held); otherwise true, with `end` as ReadMore
  // gives it after bytes came (or kGone).
  bool TryReadNow(http::Request& request, ReadEnd& end);

  // After kComplete from the head: whether a body follows it.
  bool BodyFollows() const { return head_.framing.kind != http::BodyKind::kNone; }

  // When a body follows: reads it into `request.body` (body_reader.hpp): kComplete, kRefused or
  // kGone.
  boost::asio::awaitable<ReadEnd> ReadBody(http::Request& request);

  // Once the body is complete (or none follows): parses a multipart/form-data body into the
  // request's form (http/request_form.hpp): kComplete, or kRefused when it is not one.
  ReadEnd ParseForm(http::Request& request);
  // True when parsing the form may take long enough to hold up the thread's other connections:
  // a multipart body larger than work::kInlineWorkBytes.
  bool FormTakesLong(const http::Request& request) const;
  // ParseForm on the slow-work pool (work/slow_work_pool.hpp) while the caller is suspended; the
  // caller resumes on its own executor.
  boost::asio::awaitable<ReadEnd> ParseFormOffThread(http::Request& request);

  // The answer after kRefused.
  const Refusal& refusal() const { return refusal_; }

  // True when bytes of a next request have already been read.
  bool NextRequestWaiting() const { return in_.end > in_.begin; }

  // The read block as room for draining the connection before it closes; only while a request
  // is read or served.
  std::span<char> Scratch() { return {in_.bytes, http::kMaxHeadBytes}; }

  // Every byte read past the request, for the new owner of a connection handed over.
  std::string TakeUnread() { return in_.TakeUnread(); }

  // Ends a request: gives back the room that only an unusual request needed.
  void EndRequest(http::Request& request);

 private:
  ReadEnd Refuse(Refusal refusal);

  boost::asio::ip::tcp::socket& socket_;
  ReadBuffer in_;
  BodyReader body_;
  http::HeadResult head_;
  http::MultipartResult form_;  // the form parsed from the current request's body, if any
  Refusal refusal_;
};

}  // namespace server
