// The server over real TCP on 127.0.0.1, with a small handler of its own.
#include "server/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_date.hpp"
#include "http/limits.hpp"
#include "server/handlers.hpp"
#include "server/listen_socket.hpp"
#include "server/taken_connection.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "work/worker_pool.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::TestServer;

// /echo answers "METHOD target version|body"; /size the body's length; /big 8 MiB; /empty nothing;
// /close asks to close; /file a file of 10000 bytes; /upgrade takes the connection over and
// writes back "leftover=[...]" and then the first bytes it reads.
asio::awaitable<void> Handle(http::Request& request, http::Response& response) {
  // Without a '?' find gives npos, and substr then keeps the whole target. The query is ignored
  // for the choice but echoed by /echo, which lets tests number their requests.
  std::string_view path = request.target.substr(0, request.target.find('?'));
  if (path == "/echo") {
    response.body = std::string(request.method) + " " + std::string(request.target) + " " +
                    std::string(request.version) + "|" + std::string(request.body);
  } else if (path == "/size") {
    response.body = std::to_string(request.body.size());
  } else if (path == "/big") {
    response.body.assign(8 * 1024 * 1024, 'x');
    // The last byte differs from the others, so a test can tell that the end arrived and in its
    // place.
    response.body.back() = '!';
  } else if (path == "/empty") {
  } else if (path == "/close") {
    response.body = "bye";
    response.close = true;
  } else if (path == "/file") {
    char name[] = "/tmp/parley_server_test_XXXXXX";
    // The name is removed as soon as the file is open. The descriptor keeps the file alive, and
    // nothing stays in /tmp after it is closed.
    int fd = ::mkstemp(name);
    ::unlink(name);
    std::string content(10000, 'f');
    content[9999] = '!';
    if (::write(fd, content.data(), content.size()) != 10000) std::abort();
    // A shared_ptr to nullptr still runs its deleter when the last copy goes, so the descriptor
    // stays open as long as any copy of the FileBody exists.
    auto closer = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
    // Offset 1 and length 9999 make the '!' the last byte sent; a sender that ignored the offset
    // would stop one byte short of it.
    response.file = http::FileBody{fd, 1, 9999, closer};
    response.content_type = "application/octet-stream";
  } else if (path == "/upgrade") {
    response.status = 101;
    response.AddHeader("Upgrade", "test");
    response.AddHeader("Connection", "Upgrade");
    // The coroutine owns the taken connection through its parameter, so the socket lives across
    // the waits and closes when the coroutine ends. The lambda captures nothing that could be gone
    // by then.
    response.takeover =
        server::MakeTakeover([](std::unique_ptr<TakenConnection> taken) -> asio::awaitable<void> {
          // Errors come back as values: a peer that closes instead of writing sets ec, and the
          // coroutine ends without an exception.
          constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
          std::string out = "leftover=[" + taken->leftover + "]";
          co_await asio::async_write(taken->socket, asio::buffer(out), tuple);
          char buf[64];
          auto [ec, n] = co_await taken->socket.async_read_some(asio::buffer(buf), tuple);
          if (!ec) co_await asio::async_write(taken->socket, asio::buffer(buf, n), tuple);
        });
  } else {
    response.status = 404;
  }
  // This is the only coroutine keyword of Handle itself, as the waits above belong to the nested
  // lambda. Without it Handle would be an ordinary function that returns no value.
  co_return;
}

class ServerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test has its own server, by default
  // with two I/O threads, and no connection carries over.
  explicit ServerTest(ServerOptions options = {2, http::kMaxConnections})
      : server_(Handle, options) {}
  std::uint16_t Port() const { return server_.Port(); }
  TestServer server_;
};

// A request head of exactly `size` bytes.
std::string HeadOfSize(std::size_t size) {
  std::string start = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  // The 4 bytes taken off are the line end of X-Fill and the empty line. For 4096, the start is 37
  // bytes and the fill 4055. A size below start.size() + 4 would wrap the unsigned subtraction.
  std::string head = start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  EXPECT_EQ(head.size(), size);
  return head;
}

void ExpectFailureAnswer(const std::optional<RawResponse>& r, int status, const std::string& body) {
  // A failure here returns from this helper only, not from the calling test; it keeps the lines
  // below from reading an empty optional.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("Connection"), "close");
}

TEST_F(ServerTest, EveryAnswerHasDateNoServerAndTheDefaultType) {
  RawClient client(Port());
  ASSERT_TRUE(client.Send("GET /echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /empty HTTP/1.1\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(r->body, "GET /echo?q=1 HTTP/1.1|");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(r->Header("Date"));
  // The time differs from run to run, so the value is only checked for being a valid HTTP date.
  EXPECT_TRUE(http::ParseHttpDate(*r->Header("Date")).has_value());
  EXPECT_FALSE(r->Header("Server"));
  // HTTP/1.1 connections stay open by default, so an answer that keeps one open says nothing about
  // it.
  EXPECT_FALSE(r->Header("Connection"));
  auto empty = client.ReadResponse();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Header("Content-Type"));
  EXPECT_EQ(empty->Header("Content-Length"), "0");
  EXPECT_TRUE(empty->Header("Date"));
}

TEST_F(ServerTest, HeadOfExactly4096BytesIsServedAndOneMoreGets431) {
  RawClient ok(Port());
  ASSERT_TRUE(ok.Send(HeadOfSize(http::kMaxHeadBytes)));
  auto r = ok.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  RawClient over(Port());
  // The head is complete, with its empty line, so only its size can be the reason for the refusal.
  // It needs a connection of its own because the refusal closes it.
  ASSERT_TRUE(over.Send(HeadOfSize(http::kMaxHeadBytes + 1)));
  ExpectFailureAnswer(over.ReadResponse(), 431, "Request Header Fields Too Large");
  EXPECT_TRUE(over.IsClosedByPeer());
}

TEST_F(ServerTest, BodyAtTheLimitIsReadAndOneByteMoreIsRefusedUnread) {
  RawClient ok(Port());
  ASSERT_TRUE(ok.Send("POST /size HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n"));
  ASSERT_TRUE(ok.Send(std::string(http::kMaxBodyBytes, 'b')));
  auto r = ok.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "4194304");

  // Refused at once: no body byte is sent, and the answer comes anyway.
  RawClient over(Port());
  ASSERT_TRUE(over.Send("POST /size HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n"));
  ExpectFailureAnswer(over.ReadResponse(), 413, "Request Entity Too Large");
  EXPECT_TRUE(over.IsClosedByPeer());
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimAnswerFirst) {
  RawClient over(Port());
  ASSERT_TRUE(
      over.Send("POST /size HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4194305\r\n\r\n"));
  auto interim = over.ReadResponse();
  ASSERT_TRUE(interim);
  // The interim answer is only a status line and an empty line, without a date. It comes even
  // though the declared length is one byte over the limit, and the refusal follows as a second
  // answer.
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ExpectFailureAnswer(over.ReadResponse(), 413, "Request Entity Too Large");

  RawClient ok(Port());
  ASSERT_TRUE(ok.Send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  interim = ok.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // The body is sent only after the interim answer was read, so a server that waited for the body
  // first would never get here.
  ASSERT_TRUE(ok.Send("abc"));
  auto r = ok.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo HTTP/1.1|abc");
}

TEST_F(ServerTest, BodyCutShortGetsUnexpectedEof) {
  // One start is a few bytes, the other is longer than the largest head; both fall short of the
  // declared 10000.
  for (std::string body_start : {std::string("abc"), std::string(5000, 'x')}) {
    SCOPED_TRACE(body_start.size());
    RawClient client(Port());
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + body_start));
    // Only the sending side is closed: the server sees the end of the body, while the client can
    // still read the answer.
    client.ShutdownWrite();
    ExpectFailureAnswer(client.ReadResponse(), 400, "unexpected EOF");
    EXPECT_TRUE(client.IsClosedByPeer());
  }
}

TEST_F(ServerTest, PostWithoutLengthHasAnEmptyBody) {
  RawClient client(Port());
  // With neither a length nor chunked coding the POST has no body, so the bytes right behind its
  // head begin the next request.
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo HTTP/1.1|");
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo HTTP/1.1|");
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
  RawClient plain(Port());
  ASSERT_TRUE(plain.Send("GET /echo HTTP/1.0\r\n\r\n"));
  auto r = plain.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  // The answer carries the server's own version, even to an HTTP/1.0 request.
  EXPECT_EQ(r->raw.substr(0, 9), "HTTP/1.1 ");
  EXPECT_TRUE(plain.IsClosedByPeer());

  RawClient kept(Port());
  // The second round shows that the connection was really kept open and not only announced as
  // such.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept.Send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    r = kept.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    EXPECT_EQ(r->body, "GET /echo HTTP/1.0|");
  }
}

TEST_F(ServerTest, CloseAskedByRequestOrHandler) {
  RawClient asked(Port());
  ASSERT_TRUE(
      asked.Send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"));
  auto r = asked.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(asked.ReadUntilClosed(), "");  // the pipelined second request is not answered

  RawClient handler(Port());
  ASSERT_TRUE(handler.Send("GET /close HTTP/1.1\r\n\r\n"));
  r = handler.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "bye");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(handler.IsClosedByPeer());
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
  RawClient client(Port());
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\n\r\n"));
  auto get = client.ReadResponse();
  ASSERT_TRUE(get);
  ASSERT_TRUE(client.Send("HEAD /echo HTTP/1.1\r\n\r\nHEAD /file HTTP/1.1\r\n\r\n"));
  // The head announces a length with no bytes behind it, so the client has to be told not to
  // expect a body.
  auto head = client.ReadResponse(/*no_body=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The echoed text starts with the method, and "HEAD" is one letter longer than "GET": 20 bytes
  // against 19.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(get->body.size() + 1));
  EXPECT_EQ(head->Header("Content-Type"), "text/plain; charset=utf-8");
  auto file_head = client.ReadResponse(/*no_body=*/true);
  ASSERT_TRUE(file_head);
  EXPECT_EQ(file_head->Header("Content-Length"), "9999");
  // Nothing but the two heads was sent: the next answer starts right after them.
  ASSERT_TRUE(client.Send("GET /empty HTTP/1.1\r\n\r\n"));
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->raw.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(ServerTest, FileBodyIsSentAfterTheHead) {
  RawClient client(Port());
  ASSERT_TRUE(client.Send("GET /file HTTP/1.1\r\n\r\nGET /empty HTTP/1.1\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "application/octet-stream");
  ASSERT_EQ(r->body.size(), 9999u);
  // substr(9989) leaves the last 10 of the 9999 bytes.
  EXPECT_EQ(r->body.substr(9989), "fffffffff!");  // from offset 1 to the end
  // A readable answer behind the file shows that the file's bytes ended exactly where its
  // Content-Length said.
  EXPECT_TRUE(client.ReadResponse());
}

TEST_F(ServerTest, WritingToAGonePeerFailsWithoutEndingTheProcess) {
  // sendfile(2) has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE, whose default
  // action ends the whole process. With a server running, such a write only fails with EPIPE,
  // as it does here on a pipe whose reader is gone.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared first, so that the EPIPE checked below cannot be left over from an earlier call.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
  RawClient client(Port());
  // A request served after the failed write shows that the process and its server are still there.
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, AnswerLargerThanTheSocketTakesAtOnceArrivesWhole) {
  RawClient client(Port());
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"));
  usleep(50000);  // let the server fill the socket before anything is read
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body.size(), 8u * 1024 * 1024);
  // The first byte that is not 'x' must be the final '!'. Together with the size check, this shows
  // that the answer came whole.
  EXPECT_EQ(r->body.find_first_not_of('x'), r->body.size() - 1);
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo HTTP/1.1|");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(Port());
  // One send holds all three body forms: a length, chunks and none. The chunked body ends with a
  // trailer line, "T: 1", which must be read up to its empty line or the third request would not
  // be found.
  ASSERT_TRUE(
      client.Send("POST /echo?1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nabPOST /echo?2 HTTP/1.1\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n3\r\ncde\r\n0\r\nT: 1\r\n\r\nGET /echo?3 "
                  "HTTP/1.1\r\n\r\n"));
  for (const char* expected :
       {"POST /echo?1 HTTP/1.1|ab", "POST /echo?2 HTTP/1.1|cde", "GET /echo?3 HTTP/1.1|"}) {
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, expected);
  }
  // An answer is not held back for a next request that has only begun.
  ASSERT_TRUE(client.Send("GET /echo?a HTTP/1.1\r\n\r\nGET /echo?b HTT"));
  auto a = client.ReadResponse();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /echo?a HTTP/1.1|");
  // The rest completes a version cut in the middle of "HTTP", so the server must have kept the
  // start of the request while it answered the one before.
  ASSERT_TRUE(client.Send("P/1.1\r\n\r\n"));
  auto b = client.ReadResponse();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "GET /echo?b HTTP/1.1|");

  // Many small requests in one write, each answered once and in order.
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += "GET /echo?" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.Send(burst));
  for (int i = 0; i < 200; ++i) {
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /echo?" + std::to_string(i) + " HTTP/1.1|");
  }
}

TEST_F(ServerTest, ChunkedBodiesAcrossReadsAndTheirFailures) {
  RawClient client(Port());
  ASSERT_TRUE(client.Send("POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk(100000, 'c');
  // 186a0 is 100000 in hexadecimal, so the three chunks make the 300000 bytes expected below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Send("186a0\r\n" + chunk + "\r\n"));
  ASSERT_TRUE(client.Send("0\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "300000");

  // A head that fills the buffer leaves no room beside it: the body is read elsewhere.
  RawClient full(Port());
  std::string head = "POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Fill: ";
  head += std::string(http::kMaxHeadBytes - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), http::kMaxHeadBytes);
  ASSERT_TRUE(full.Send(head));
  // The next request comes in the same send as the body, so bytes read past the body's end must be
  // kept for it.
  ASSERT_TRUE(full.Send("5\r\nhello\r\n0\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"));
  r = full.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "5");
  r = full.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo HTTP/1.1|");

  RawClient bad(Port());
  // The chunk's size is 3, so the 'd' stands where its line end must start.
  ASSERT_TRUE(bad.Send("POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n"));
  ExpectFailureAnswer(bad.ReadResponse(), 400, "cannot find crlf at the end of chunk");

  RawClient large(Port());
  // 400001 in hexadecimal is 4194305, one byte over the limit. The size line alone brings the
  // refusal, as no chunk data is sent.
  ASSERT_TRUE(large.Send("POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n"));
  ExpectFailureAnswer(large.ReadResponse(), 413, "Request Entity Too Large");
}

TEST_F(ServerTest, MalformedHeadsGetTheirTextAndOnlyTheirConnectionCloses) {
  // Opened before the failures and used again after them, to show that they do not touch other
  // connections.
  RawClient other(Port());
  ASSERT_TRUE(other.Send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(other.ReadResponse());

  // The two headers disagree on where the body ends: by its length it is "abc", while read as
  // chunked the same letters would be a chunk size.
  const std::string ambiguous =
      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc";
  RawClient client(Port());
  ASSERT_TRUE(client.Send(ambiguous));
  // The size and the quoted contents cover the whole buffer, the 3 body bytes included, with line
  // ends shown as escapes.
  ExpectFailureAnswer(client.ReadResponse(), 400,
                      "error when reading request headers: Content-Length and "
                      "Transfer-Encoding together. Buffer size=" +
                          std::to_string(ambiguous.size()) +
                          ", contents: \"POST /echo HTTP/1.1\\r\\nContent-Length: "
                          "3\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nabc\"");
  EXPECT_TRUE(client.IsClosedByPeer());

  RawClient version(Port());
  ASSERT_TRUE(version.Send("GET / HTTP/2.0\r\n\r\n"));
  auto r = version.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // rfind from position 0 can match only at the start, so this is a prefix test. 18 is the request
  // line's 14 bytes plus two line ends.
  EXPECT_EQ(r->body.rfind("error when reading request headers: unsupported http request version. "
                          "Buffer size=18, contents: ",
                          0),
            0u);

  ASSERT_TRUE(other.Send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(other.ReadResponse());
}

TEST_F(ServerTest, ConnectionEndingBeforeARequestGetsNoAnswer) {
  RawClient client(Port());
  client.ShutdownWrite();
  // A stream that ends before any byte of a request is closed silently, unlike one that ends
  // within a head or body, which gets a 400.
  EXPECT_EQ(client.ReadUntilClosed(), "");
  RawClient reset(Port());
  reset.Reset();
  // A new connection that is served shows that neither ending has disturbed the accepting of
  // others.
  RawClient after(Port());
  ASSERT_TRUE(after.Send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(after.ReadResponse());
}

TEST_F(ServerTest, TakeoverGetsTheSocketAndTheBytesReadPastTheRequest) {
  RawClient client(Port());
  // EXTRA goes out with the request, so the server may read it along with the head. It must then
  // reach the takeover as leftover, or it would be lost.
  ASSERT_TRUE(client.Send("GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\nEXTRA"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_EQ(r->raw.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  EXPECT_FALSE(r->Header("Content-Length"));
  EXPECT_FALSE(r->Header("Content-Type"));
  // The Connection line is the one the handler set; the server adds none of its own to a takeover
  // answer.
  EXPECT_EQ(r->CountHeader("Connection"), 1);
  // After the 101 the stream has no HTTP framing, so the test reads by count: "leftover=[EXTRA]"
  // is 16 bytes.
  EXPECT_EQ(client.ReadExactly(16), "leftover=[EXTRA]");
  ASSERT_TRUE(client.Send("ping"));
  EXPECT_EQ(client.ReadExactly(4), "ping");
  EXPECT_TRUE(client.IsClosedByPeer());  // the takeover ended: the connection is closed
}

TEST(Listen, OccupiedPortGivesTheSystemText) {
  // Port 0 lets the system choose a free port, which BoundPort then reads back. The first socket
  // has to stay open, since it is what occupies the port for the second call.
  ListenResult first = ListenTcp4("127.0.0.1", 0, ":0");
  ASSERT_FALSE(first.error) << first.error.Text();
  std::uint16_t port = BoundPort(first.socket.Get());
  // SO_REUSEADDR does not let a second socket listen on a port that is being listened on.
  ListenResult second = ListenTcp4("127.0.0.1", port, ":" + std::to_string(port));
  EXPECT_FALSE(second.socket.Valid());
  EXPECT_EQ(second.error.Code(), std::errc::address_in_use);
  EXPECT_EQ(second.error.Text(),
            "listen tcp4 :" + std::to_string(port) + ": bind: address already in use");
}

TEST(Listen, AHostThatIsNotAnIpv4AddressFailsWithoutASystemCall) {
  ListenResult listening = ListenTcp4("localhost", 0, "localhost:0");
  EXPECT_FALSE(listening.socket.Valid());
  EXPECT_EQ(listening.error.Code(), Errc::kInvalidAddress);
  // The text has no system call's name in it, such as the "bind:" of an occupied port, because the
  // address fails before any is made.
  EXPECT_EQ(listening.error.Text(), "listen tcp4 localhost:0: invalid IPv4 address");
}

TEST(Server, StopEndsRunWithNoError) {
  ListenResult listening = ListenTcp4("127.0.0.1", 0, ":0");
  ASSERT_FALSE(listening.error);
  // The port is read before the socket is moved into the server.
  std::uint16_t port = BoundPort(listening.socket.Get());
  Server server(std::move(listening.socket), Handle, ServerOptions{1, http::kMaxConnections});
  std::optional<NetError> result;
  // The thread writes result without a lock; the test reads it only after join, which orders the
  // two.
  std::thread runner([&] { result = server.Run(); });
  RawClient client(port);
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\n\r\n"));
  // The answer proves that the server is serving and that an open connection exists for Stop to
  // close.
  ASSERT_TRUE(client.ReadResponse());
  server.Stop();
  runner.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->Text();
  EXPECT_EQ(result->Text(), "");
  EXPECT_TRUE(client.IsClosedByPeer());  // open connections are closed
}

TEST(Server, AcceptFailureEndsRunWithItsTextWhileConnectionsGoOn) {
  ListenResult listening = ListenTcp4("127.0.0.1", 0, ":0");
  ASSERT_FALSE(listening.error);
  // The number is kept to reach the socket after the server has taken it over; the server remains
  // its owner.
  const int fd = listening.socket.Get();
  std::uint16_t port = BoundPort(fd);
  Server server(std::move(listening.socket), Handle, ServerOptions{1, http::kMaxConnections});
  std::optional<NetError> result;
  std::thread runner([&] { result = server.Run(); });
  RawClient client(port);
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.ReadResponse());
  // A listening socket shut down under the accept loop fails with EINVAL: not a passing lack.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // Nobody calls Stop here, so the join returns only because the failed accept ends Run by itself.
  runner.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text(),
            "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: invalid argument");
  // Run has returned, but the server object still exists and its open connection is served on.
  ASSERT_TRUE(client.Send("GET /echo?after HTTP/1.1\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo?after HTTP/1.1|");
}

// A job still running on a worker pool when the server is torn down comes back to its connection's
// context later: the teardown waits for it instead of destroying the context under the pool
// thread that posts to it (under ASan a use-after-free, otherwise a corrupted heap).
TEST(Server, TeardownWaitsForAJobStillRunningOnAWorkerPool) {
  work::WorkerPool pool(1);  // outlives the server, like the service's pools
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slow = [&](http::Request&, http::Response& response) -> asio::awaitable<void> {
    // The handler is suspended while the job blocks the pool's only thread, which leaves the
    // connection waiting for a job that the test controls.
    co_await pool.Run([&] {
      started.set_value();
      released.wait();
    });
    response.body = "done";
  };
  auto server = std::make_unique<TestServer>(slow, ServerOptions{1, http::kMaxConnections});
  RawClient client(server->Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  // The teardown must begin while the job is running, so the test waits for it to start. The 5
  // seconds turn a job that never starts into a failure instead of a hang.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  std::atomic<bool> torn_down{false};
  // The reset blocks until the job ends, and the job ends only after the release below; on the
  // test's own thread this would be a deadlock.
  std::thread teardown([&] {
    server.reset();
    torn_down = true;
  });
  // The teardown has stopped the contexts meanwhile; the job is what it waits for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A teardown that does not wait would normally be finished after the 100 ms. A slow machine
  // could hide that, but cannot fail a teardown that does wait.
  EXPECT_FALSE(torn_down.load());
  release.set_value();
  teardown.join();
  EXPECT_TRUE(client.IsClosedByPeer());  // the handler never resumed: no answer, only the close
}

// Connections opened together (a load generator's burst, a proxy's pool) are shared out evenly:
// with nothing closing, every I/O thread serves the same number of them.
TEST(Server, ABurstOfConnectionsIsSpreadEvenlyOverTheThreads) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kConnections = 64;
  std::mutex mu;
  std::map<std::thread::id, std::size_t> served;  // guarded by mu
  auto count = [&](http::Request&, http::Response& response) -> asio::awaitable<void> {
    // The lock is held to the end of the coroutine, which is sound only because nothing is awaited
    // under it: a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mu);
    ++served[std::this_thread::get_id()];
    response.body = "ok";
    co_return;
  };
  TestServer server(count, ServerOptions{kThreads, http::kMaxConnections});
  std::vector<std::unique_ptr<RawClient>> clients;
  // All connections are opened and kept before the first request goes out, so none closes while
  // they are being shared out.
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
  }
  for (auto& client : clients) ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\n\r\n"));
  // With every answer read, each connection has been counted once, so requests per thread equal
  // connections per thread.
  for (auto& client : clients) ASSERT_TRUE(client->ReadResponse());
  std::lock_guard lock(mu);
  ASSERT_EQ(served.size(), kThreads);
  // 64 connections over 4 threads make 16 for each.
  for (const auto& [thread, connections] : served) EXPECT_EQ(connections, kConnections / kThreads);
}

// Counts of a flood of pipelined requests and of the one other request served beside it.
std::atomic<int> flood_served{0};
std::atomic<int> flood_served_before_other{-1};

// /other notes how many flood requests were served before it; every other request is the
// flood's and takes a while, so that its client stays far ahead of the server.
asio::awaitable<void> FloodOrOther(http::Request& request, http::Response& response) {
  if (request.target == "/other") {
    flood_served_before_other = flood_served.load();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ++flood_served;
  }
  response.body = "ok";
  co_return;
}

// A client whose pipelined requests never run out shares its thread: another connection there
// is served after a few of the flood's reads, not once the flood stops.
TEST(Server, AClientThatPipelinesWithoutEndDoesNotHoldItsThread) {
  flood_served = 0;
  flood_served_before_other = -1;
  TestServer server(FloodOrOther, ServerOptions{1, http::kMaxConnections});
  RawClient flood(server.Port());
  // 32 bytes each, so that every full read (a head's worth, 4 KiB) ends at the end of a
  // request: the task then never waits for the rest of one, and only gives up its turn after
  // answers.
  const std::string one = "GET /flood HTTP/1.1\r\nX: abcd\r\n\r\n";
  ASSERT_EQ(one.size(), 32u);
  std::string requests;
  for (int i = 0; i < 256; ++i) requests += one;
  std::atomic<bool> stop{false};
  std::thread send([&] {
    while (!stop && flood.Send(requests)) {
    }
  });
  // The flood's answers are taken as they come, so that its writes never wait.
  std::thread drain([&] {
    char buffer[65536];
    while (::recv(flood.Fd(), buffer, sizeof buffer, 0) > 0) {
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (flood_served < 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RawClient other(server.Port());
  const int flood_before = flood_served;
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\n\r\n"));
  const std::optional<RawResponse> answer = other.ReadResponse();
  stop = true;
  send.join();
  ::shutdown(flood.Fd(), SHUT_RD);
  drain.join();
  flood.Reset();

  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "ok");
  EXPECT_GE(flood_before, 1000);
  // A turn serves the requests of one read (128); a few turns pass while the other connection
  // is accepted and its request is seen.
  EXPECT_LT(flood_served_before_other - flood_before, 2000);
}

}  // namespace
}  // namespace server
