/*
 * Feeds byte streams to a RequestReader over a loopback TCP pair, with client and reader sharing
 * one thread and one io_context. ReadInPieces starts the reading coroutine, then sends and polls
 * by turns, and at last shuts down the sending side so that the coroutine must end. What was read
 * and why reading stopped come back in an Outcome. Each stream is run at several piece sizes and
 * must give the same result at each.
 */
#include "server/request_reader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "http/limits.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Outcome {
  std::vector<std::string> requests;  // "METHOD target|body", in order
  ReadEnd last = ReadEnd::kComplete;  // how the stream ended
  Refusal refusal;
};

// Reads requests the way a connection does, until reading ends.
asio::awaitable<void> ReadRequests(tcp::socket& socket, Outcome& out) {
  RequestReader reader(socket);
  http::Request request;
  for (;;) {
    reader.BeginRequest();
    // Parsing comes before any read: a pipelined request may already lie in the reader, and
    // waiting for the socket first could then stall.
    ReadEnd end = reader.ParseHead(request);
    while (end == ReadEnd::kNeedMore) end = co_await reader.ReadMore(request);
    // A step runs only when the one before it completed, so an end from any step reaches the exit
    // below unchanged.
    if (end == ReadEnd::kComplete && reader.BodyFollows()) end = co_await reader.ReadBody(request);
    if (end == ReadEnd::kComplete) end = reader.ParseForm(request);
    if (end != ReadEnd::kComplete) {
      out.last = end;
      out.refusal = reader.refusal();
      co_return;
    }
    // The text is copied before EndRequest, so the record does not depend on what happens to the
    // request afterwards.
    out.requests.push_back(std::string(request.method) + " " + std::string(request.target) + "|" +
                           std::string(request.body));
    reader.EndRequest(request);
  }
}

// Sends `stream` in pieces of `piece` bytes, letting the reader take each one before the next is
// sent, then closes the sending side.
Outcome ReadInPieces(const std::string& stream, std::size_t piece) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // A read made directly on the descriptor then returns at once instead of blocking the one thread
  // that also has to send.
  server.non_blocking(true);
  Outcome out;
  bool done = false;
  // An exception sets done too, so the loops below cannot hang on it. out.last then still holds
  // kComplete, which neither test accepts.
  asio::co_spawn(io, ReadRequests(server, out), [&](std::exception_ptr) { done = true; });
  io.poll();
  for (std::size_t at = 0; at < stream.size() && !done; at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    // A peer that refused may close while bytes are still sent: that is not a failure here.
    if (::send(client.native_handle(), stream.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) break;
    // poll returns how many handlers ran; zero means that the coroutine is waiting for more bytes
    // or has ended.
    while (io.poll() > 0) {
    }
  }
  // The end of the stream wakes a reader that still waits, which lets the loop below finish.
  client.shutdown(tcp::socket::shutdown_send);
  while (!done) io.run_one();
  return out;
}

std::string Chunked(std::string_view target, std::string_view head_fill = "") {
  std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
  if (!head_fill.empty()) head += "X-Fill: " + std::string(head_fill) + "\r\n";
  return head + "\r\n3\r\ncde\r\n0\r\n\r\n";
}

TEST(RequestReader, EveryRequestOfAStreamWhateverPiecesItArrivesIn) {
  const std::string big_body(10000, 'b');
  // A chunked head that fills the block: its body is read into the carry room instead.
  const std::string fill_start = "POST /full HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Fill: ";
  // The 4 bytes taken off are the line end of the fill header and the empty line, so the head is
  // exactly kMaxHeadBytes long.
  const std::string fill(http::kMaxHeadBytes - fill_start.size() - 4, 'f');
  std::string pipelined;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    pipelined += "GET /p" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    expected.push_back("GET /p" + std::to_string(i) + "|");
  }
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"length, chunked and no body, pipelined",
       "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab" + Chunked("/b") +
           "GET /c HTTP/1.1\r\n\r\n",
       {"POST /a|ab", "POST /b|cde", "GET /c|"}},
      {"a body larger than the block",
       "PUT /big HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + big_body +
           "GET /after HTTP/1.1\r\n\r\n",
       {"PUT /big|" + big_body, "GET /after|"}},
      {"a chunked body behind a head that fills the block, then many requests",
       fill_start + fill + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + pipelined,
       [&] {
         std::vector<std::string> all = {"POST /full|hello"};
         all.insert(all.end(), expected.begin(), expected.end());
         return all;
       }()},
  };
  for (const Case& c : cases) {
    // Pieces of 1 split every token and line end; the stream's own size puts everything into one
    // send.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{100}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Outcome out = ReadInPieces(c.stream, piece);
      EXPECT_EQ(out.requests, c.requests);
      EXPECT_EQ(out.last, ReadEnd::kGone);  // the end between requests is not refused
    }
  }
}

TEST(RequestReader, RefusalsEndTheStream) {
  struct Case {
    std::string stream;
    int status;
    std::string text_start;
  };
  // The cut head and the body with 2 of its 5 bytes can be refused only once the stream ends. The
  // chunk of size 3 has a 'd' where its line end must start, and the multipart body has its full
  // length but no boundary. 4194305 is one byte over the body limit.
  const std::vector<Case> cases = {
      {"GET /cut HTTP/1.1\r\nHost:", 400, "error when reading request headers: unexpected EOF"},
      {"GET / HTTP/1.1\r\nX: " + std::string(http::kMaxHeadBytes, 'x'), 431,
       "Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 413, "Request Entity Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 400, "unexpected EOF"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n", 400,
       "cannot find crlf at the end of chunk"},
      {"POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
       "Content-Length: 3\r\n\r\nabc",
       400, "cannot read multipart/form-data body: "},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, c.stream.size()}) {
      SCOPED_TRACE(c.stream.substr(0, 60) + ", pieces of " + std::to_string(piece));
      Outcome out = ReadInPieces(c.stream, piece);
      EXPECT_TRUE(out.requests.empty());
      EXPECT_EQ(out.last, ReadEnd::kRefused);
      EXPECT_EQ(out.refusal.status, c.status);
      // Only the start is compared, since a text may go on with details, as after the colon in the
      // multipart row.
      EXPECT_EQ(out.refusal.text.substr(0, c.text_start.size()), c.text_start);
    }
  }
}

}  // namespace
}  // namespace server
