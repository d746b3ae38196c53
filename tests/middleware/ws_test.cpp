/*
 * Checks the upgrade gate in two ways: as a yes-or-no question about a parsed request head, and as
 * a coroutine that either passes the request on or writes a refusal. Both start from raw head text
 * put through the real parser, so the rules on HTTP version and connection closing take part in
 * the verdict. The coroutine's outcome is split between the error it returns and the response it
 * fills, and the tests look at both.
 */
#include "middleware/ws.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <string_view>

#include "http/request_head.hpp"
#include "web/context.hpp"

namespace {

namespace asio = boost::asio;

// Parses a whole request head as the server does, so `close_after` is the server's own decision.
http::Request Parse(const std::string& head) {
  http::Request request;
  const http::HeadResult result = http::ParseRequestHead(head, request);
  // EXPECT is used because ASSERT can't return from a function that has a result. After a failed
  // parse the test goes on with whatever the parser filled in, and the head is printed.
  EXPECT_EQ(result.status, http::HeadStatus::kDone) << head;
  return request;
}

TEST(UpgradeGate, HeaderCases) {
  struct Row {
    const char* name;
    std::string head;  // request line and header lines, without the empty line
    bool passes;
  };
  const std::string ws = "Upgrade: websocket\r\n";
  // The rows separate list parsing from the closing decision. "close\t,\tUpgrade" passes because
  // close is only one item of a list there, whereas a last header holding just "close" refuses the
  // upgrade. HTTP/1.0 closes by default, so it needs Keep-Alive next to Upgrade. An empty or
  // malformed item before Upgrade spoils the list.
  const Row rows[] = {
      {"plain upgrade", "GET /api/web/ws HTTP/1.1\r\nConnection: Upgrade\r\n" + ws, true},
      {"keep-alive, Upgrade / WebSocket",
       "GET /api/web/ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n",
       true},
      {"no Upgrade header", "GET /api/web/ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n",
       false},
      {"no Connection header", "GET /api/web/ws HTTP/1.1\r\n" + ws, false},
      {"lower-case upgrade", "GET /api/web/ws HTTP/1.1\r\nConnection: upgrade\r\n" + ws, true},
      {"tabs around items", "GET / HTTP/1.1\r\nConnection: close\t,\tUpgrade\r\n" + ws, true},
      {"empty item first", "GET /api/web/ws HTTP/1.1\r\nConnection: , Upgrade\r\n" + ws, false},
      {"parameter after token", "GET /api/web/ws HTTP/1.1\r\nConnection: Upgrade; x\r\n" + ws,
       false},
      {"two words", "GET /api/web/ws HTTP/1.1\r\nConnection: Upgrade foo\r\n" + ws, false},
      {"bad item before", "GET / HTTP/1.1\r\nConnection: a=b, Upgrade\r\n" + ws, false},
      {"websocket in a list",
       "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c, websocket\r\n", true},
      {"other protocol", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket/13\r\n",
       false},
      {"second Upgrade header not read",
       "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n" + ws, false},
      {"second Connection header not read",
       "GET /api/web/ws HTTP/1.1\r\nConnection: keep-alive\r\nConnection: Upgrade\r\n" + ws, false},
      {"a first 'close' header is skipped",
       "GET / HTTP/1.1\r\nConnection: close\r\nConnection: Upgrade\r\n" + ws, true},
      {"a last 'close' header closes",
       "GET / HTTP/1.1\r\nConnection: Upgrade\r\nConnection: close\r\n" + ws, false},
      {"HTTP/1.0 without keep-alive", "GET /api/web/ws HTTP/1.0\r\nConnection: Upgrade\r\n" + ws,
       false},
      {"HTTP/1.0 with keep-alive",
       "GET /api/web/ws HTTP/1.0\r\nConnection: Upgrade, Keep-Alive\r\n" + ws, true},
      {"POST passes", "POST /api/auth/login HTTP/1.1\r\nConnection: Upgrade\r\n" + ws, true},
      {"plain GET", "GET /api/auth/login HTTP/1.1\r\nHost: x\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row ends with the line break of its last header, so one more CRLF makes the empty line
    // that completes the head.
    const std::string head = row.head + "\r\n";
    EXPECT_EQ(middleware::IsUpgradeRequest(Parse(head)), row.passes);
  }
}

// A refusal shows up in the response with no error, and passing on shows up as an error with the
// response untouched. Both halves are needed to tell the outcomes apart.
struct GateAnswer {
  web::Error error;
  http::Response response;
};

// Runs the gate on `head` with no routes behind it: passing on ends the walk, whose 404 comes
// back as the gate's error.
GateAnswer RunGate(const std::string& head) {
  http::Request request = Parse(head);
  GateAnswer answer;
  // The context writes into the answer's own response, which is why the answer is created before
  // the context and can be returned afterwards.
  web::Ctx ctx(request, answer.response);
  asio::io_context io;
  const middleware::WsMiddleware gate;
  // Spawning only queues the coroutine; it runs inside io.run(). Asking the future for its value
  // before that would block for good, as no other thread drives the context. An exception from the
  // gate is rethrown by get().
  auto done = asio::co_spawn(io, gate.IsWebscoketUpgrade(ctx), asio::use_future);
  io.run();
  answer.error = done.get();
  return answer;
}

TEST(UpgradeGate, PassesOnOrAnswers426) {
  const GateAnswer refused = RunGate("GET /api/auth/login HTTP/1.1\r\n\r\n");
  // The 426 is an ordinary written answer, so the returned error stays empty.
  EXPECT_FALSE(refused.error);
  EXPECT_EQ(refused.response.status, 426);
  EXPECT_EQ(refused.response.body, "Upgrade Required");

  const GateAnswer handed_on =
      RunGate("GET /api/web/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(handed_on.error, web::Error::Status(404, "Cannot GET /api/web/ws"));
  // 200 is the status a fresh response starts with, so together with the empty body it shows that
  // the gate wrote nothing before passing on.
  EXPECT_EQ(handed_on.response.status, 200);
  EXPECT_TRUE(handed_on.response.body.empty());
}

}  // namespace
