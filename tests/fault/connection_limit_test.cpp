// The connection limit over real sockets, lowered through ServerOptions::max_connections: past
// it, a new connection gets the fixed 503 answer at once and is closed, the connections being
// served go on, and a freed place is taken by the next newcomer. A connection handed over to a
// WebSocket no longer counts.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cctype>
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

using testing_support::RawClient;

boost::asio::awaitable<void> AnswerOk(http::Request&, http::Response& response) {
  response.body = "ok";
  co_return;
}

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// True when `answer` is the over-limit answer, byte for byte but for the date's value, which
// must have the form "Sun, 06 Nov 1994 08:49:37 GMT".
bool IsOverLimitAnswer(std::string_view answer) {
  constexpr std::string_view kHead =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ";
  constexpr std::string_view kTail =
      "\r\nContent-Type: text/plain\r\nContent-Length: 73\r\n\r\n"
      "The connection cannot be served because Server.Concurrency limit exceeded";
  constexpr std::string_view kDateForm = "Www, 00 Mmm 0000 00:00:00 GMT";
  if (answer.size() != kHead.size() + kDateForm.size() + kTail.size()) return false;
  if (!answer.starts_with(kHead) || !answer.ends_with(kTail)) return false;
  std::string_view date = answer.substr(kHead.size(), kDateForm.size());
  for (std::size_t i = 0; i < date.size(); ++i) {
    const char form = kDateForm[i];
    const char c = date[i];
    const bool fits =
        form == '0'                  ? std::isdigit(static_cast<unsigned char>(c)) != 0
        : form == 'W' || form == 'M' ? std::isupper(static_cast<unsigned char>(c)) != 0
        : form == 'w' || form == 'm' ? std::islower(static_cast<unsigned char>(c)) != 0
                                     : c == form;
    if (!fits) return false;
  }
  return true;
}

bool Served(RawClient& client) {
  if (!client.Send(kGet)) return false;
  auto response = client.ReadResponse();
  return response && response->status == 200 && response->body == "ok";
}

// A new connection that gets served, trying again while the server has not yet seen a place
// free up (it learns of a closed connection only when it reads the end of stream).
bool NewcomerServed(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    RawClient client(port);
    if (client.Connected() && Served(client)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ConnectionLimit, PastTheLimitNewConnectionsGetTheFixed503AndClose) {
  testing_support::ConsoleCapture console;
  server::ServerOptions options;
  options.io_threads = 2;
  options.max_connections = 2;
  testing_support::TestServer server(AnswerOk, options);

  RawClient first(server.Port());
  RawClient second(server.Port());
  ASSERT_TRUE(Served(first));
  ASSERT_TRUE(Served(second));

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawClient over(server.Port());
    ASSERT_TRUE(over.Connected());
    // The answer comes without a request being sent.
    std::string answer = over.ReadUntilClosed();
    EXPECT_TRUE(IsOverLimitAnswer(answer)) << answer;
    EXPECT_TRUE(over.IsClosedByPeer());
  }
  // The two connections in place are still served, on the same links.
  EXPECT_TRUE(Served(first));
  EXPECT_TRUE(Served(second));

  first.Close();
  EXPECT_TRUE(NewcomerServed(server.Port()));
  EXPECT_TRUE(Served(second));
  // Refusing a connection logs nothing.
  EXPECT_EQ(console.Text(), "");
}

TEST(ConnectionLimit, AConnectionHandedToAWebSocketNoLongerCounts) {
  testing_support::ConsoleCapture console;
  server::ServerOptions options;
  options.io_threads = 2;
  options.max_connections = 1;
  testing_support::ParleyServer server(options);

  testing_support::WsClient chat(server.Port());
  ASSERT_TRUE(chat.Join());

  // The one place is free again once the upgrade is done.
  RawClient http(server.Port());
  ASSERT_TRUE(http.Send("GET /api/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto response = http.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_NE(response->status, 503);
  // And the room still works for the upgraded connection.
  ASSERT_TRUE(chat.SendText("still here"));
  auto echo = chat.ReadMessage();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "still here");
  EXPECT_TRUE(testing_support::LeaveRoom(console, chat));
}

}  // namespace
