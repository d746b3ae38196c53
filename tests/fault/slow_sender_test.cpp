// Slow senders: a request head, a chunked body, a WebSocket handshake and WebSocket frames that
// arrive one byte at a time are read exactly as if they had come at once.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "http/http_message.hpp"
#include "support/console_capture.hpp"
#include "support/parley_server.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"

namespace {

using std::chrono::microseconds;
using testing_support::ClientFrame;

// Answers with what it was given, so the test sees how the request was read.
boost::asio::awaitable<void> Echo(http::Request& request, http::Response& response) {
  // A missing X-Probe shows as "-", and the brackets mark where the body starts and ends, so an
  // empty body reads "[]" and stray or lost bytes change the text.
  response.body = std::string(request.method) + " " + std::string(request.target) + " " +
                  std::string(request.Header("X-Probe").value_or("-")) + " [" +
                  std::string(request.body) + "]";
  co_return;
}

// Makes a separate Send call for each byte and stops at the first one that fails. The pause gives
// the server a chance to read a partial request between bytes.
bool SendSlowly(testing_support::RawClient& client, std::string_view bytes) {
  for (char c : bytes) {
    if (!client.Send(std::string_view(&c, 1))) return false;
    std::this_thread::sleep_for(microseconds(500));
  }
  return true;
}

TEST(SlowSender, RequestsSentOneByteAtATimeAreServed) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  // Each expected body is what Echo builds from its request. In the chunked case the sizes 5 and 6
  // cover "hello" and " world" with its leading space, while the ";ext=1" extension and the
  // trailer must not show up in the body.
  const Case cases[] = {
      {"head only", "GET /a?b=c HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: one\r\n\r\n",
       "GET /a?b=c one []"},
      {"with Content-Length",
       "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: two\r\nContent-Length: 11\r\n\r\nhello "
       "world",
       "POST /form two [hello world]"},
      {"chunked with a trailer",
       "POST /chunks HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "POST /chunks - [hello world]"},
  };
  testing_support::TestServer server(Echo);
  // All on one keep-alive connection, so each request also starts where the last one ended.
  testing_support::RawClient client(server.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is read before the next request goes out, so the answers on the shared connection
    // cannot be mixed up.
    ASSERT_TRUE(SendSlowly(client, c.request));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.body);
  }
}

TEST(SlowSender, FramesSentOneByteAtATimeAreRelayed) {
  // Declared before the server, so it is destroyed after it and captures output during the
  // server's shutdown too.
  testing_support::ConsoleCapture console;
  testing_support::ParleyServer server;
  testing_support::WsClient client(server.Port());
  ASSERT_TRUE(client.Handshake());
  // The client's own join notice arrives first and has to be taken off the link, or the Read below
  // would return it instead of the pong.
  auto notice = client.ReadMessage();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->payload, "New User joined the chat");

  std::string long_text(300, 'L');  // 16-bit length form
  // The ping sits between the two fragments of "hello", which the protocol allows for control
  // frames; opcode 0 continues the message begun by "hel".
  const std::string bytes = ClientFrame("hel", {.fin = false}) +
                            ClientFrame("ping!", {.opcode = 9}) + ClientFrame("lo", {.opcode = 0}) +
                            ClientFrame(long_text);
  ASSERT_TRUE(client.SendSlowly(bytes, microseconds(500)));

  // The ping is complete before the last fragment is sent, so its pong precedes the relayed
  // "hello".
  auto pong = client.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Opcode(), 10);
  EXPECT_EQ(pong->payload, "ping!");
  auto hello = client.ReadMessage();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->payload, "hello");
  auto text = client.ReadMessage();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->payload, long_text);
  EXPECT_TRUE(testing_support::LeaveRoom(console, client));
}

TEST(SlowSender, AHandshakeSentOneByteAtATimeIsAnswered) {
  testing_support::ConsoleCapture console;
  testing_support::ParleyServer server;
  testing_support::RawClient client(server.Port());
  ASSERT_TRUE(SendSlowly(client,
                         "GET /api/web/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n"));
  // A 101 answer has no body; whatever follows its head is WebSocket frames.
  auto response = client.ReadResponse(/*no_body=*/true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 101);
  // The accept value is derived from the key sent, so the fixed key above gives a constant one.
  EXPECT_EQ(response->Header("Sec-Websocket-Accept"), testing_support::kWebSocketAccept);
  ASSERT_TRUE(console.WaitForLine("Connection registered", std::chrono::seconds(10)));
  EXPECT_TRUE(testing_support::LeaveRoom(console, client));
}

}  // namespace
