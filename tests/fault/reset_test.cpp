// Clients that reset (RST) their links in the middle of a frame, of a request and of a
// broadcast. Each reset ends only its own connection: the room and the HTTP service go on
// serving everybody else, and the reset chat clients are unregistered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.hpp"
#include "support/parley_server.hpp"
#include "support/raw_client.hpp"
#include "support/ws_client.hpp"

namespace {

using testing_support::ClientFrame;
using testing_support::kJoinNotice;
using testing_support::WsClient;

// The next text that is not a join notice.
std::optional<std::string> NextText(WsClient& client) {
  while (auto frame = client.ReadMessage()) {
    if (frame->Opcode() != 1) return std::nullopt;
    if (frame->payload != kJoinNotice) return frame->payload;
  }
  return std::nullopt;
}

// The room relays a fresh text from `client` back to it.
void ExpectRoomWorks(WsClient& client, const std::string& text) {
  ASSERT_TRUE(client.SendText(text));
  EXPECT_EQ(NextText(client), text);
}

void ExpectHttpWorks(std::uint16_t port) {
  testing_support::RawClient http(port);
  ASSERT_TRUE(http.Send("GET /api/auth/username HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto response = http.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
}

TEST(Reset, MidFrameEndsOnlyThatConnection) {
  const std::string text = ClientFrame(std::string(300, 'x'));  // 16-bit length form
  const std::string first_fragment = ClientFrame("hel", {.fin = false});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"one header byte", text.substr(0, 1)},
      {"inside the length", text.substr(0, 3)},
      {"inside the mask key", text.substr(0, 6)},
      {"inside the payload", text.substr(0, 100)},
      {"inside a fragmented message",
       first_fragment + ClientFrame("lo", {.opcode = 0}).substr(0, 5)},
      {"after a whole ping and part of the next frame",
       ClientFrame("p", {.opcode = 9}) + text.substr(0, 9)},
  };

  testing_support::ConsoleCapture console;
  testing_support::ParleyServer server;
  WsClient observer(server.Port());
  ASSERT_TRUE(observer.Handshake());
  int unregistered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient resetter(server.Port());
    ASSERT_TRUE(resetter.Handshake());
    ASSERT_TRUE(resetter.Send(c.bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the server read them
    resetter.Reset();
    ++unregistered;
    EXPECT_TRUE(
        console.WaitForLine("Unregistered Connection", std::chrono::seconds(10), unregistered));
    ExpectRoomWorks(observer, std::string("after ") + c.name);
  }
  // A reset is a network failure, not a close: no "Read error: " line for any of them.
  EXPECT_EQ(console.Text().find("Read error: "), std::string::npos);
  EXPECT_TRUE(testing_support::LeaveRoom(console, observer));
}

TEST(Reset, MidRequestEndsOnlyThatConnection) {
  const std::string cases[] = {
      "GET /api/auth/usern",
      "POST /api/auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Len",
      "POST /api/auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"username\":",
      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5\r\nab",
      "GET /api/web/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\n",
      // A whole request whose answer the client never reads, then part of the next one.
      "GET /api/web/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/web/ HTTP/1.1\r\nHo",
  };
  testing_support::ConsoleCapture console;
  testing_support::ParleyServer server;
  WsClient observer(server.Port());
  ASSERT_TRUE(observer.Handshake());
  testing_support::RawClient keep_alive(server.Port());
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    testing_support::RawClient resetter(server.Port());
    ASSERT_TRUE(resetter.Send(bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resetter.Reset();
    ExpectHttpWorks(server.Port());
    // A connection that was open all along is still served.
    ASSERT_TRUE(keep_alive.Send("GET /api/auth/username HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto response = keep_alive.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
  }
  ExpectRoomWorks(observer, "room still open");
  EXPECT_TRUE(testing_support::LeaveRoom(console, observer));
}

TEST(Reset, MidBroadcastEndsOnlyThoseConnections) {
  constexpr int kStaying = 3;
  constexpr int kResetting = 4;
  constexpr int kRounds = 3;
  testing_support::ConsoleCapture console;
  testing_support::ParleyServer server;

  std::vector<std::unique_ptr<WsClient>> staying;
  for (int i = 0; i < kStaying; ++i) {
    staying.push_back(std::make_unique<WsClient>(server.Port()));
    ASSERT_TRUE(staying.back()->Handshake());
  }
  int registered = kStaying;
  int unregistered = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<WsClient>> resetting;
    for (int i = 0; i < kResetting; ++i) {
      resetting.push_back(std::make_unique<WsClient>(server.Port()));
      ASSERT_TRUE(resetting.back()->Handshake());
    }
    registered += kResetting;
    ASSERT_TRUE(console.WaitForLine("Connection registered", std::chrono::seconds(10), registered));

    // A text big enough that the hub is still writing it when the resets come.
    std::string big = "round " + std::to_string(round) + " ";
    big.resize(2 * 1024 * 1024, 'b');
    ASSERT_TRUE(staying[0]->Send(ClientFrame(big)));
    for (auto& client : resetting) {
      client->Read(std::chrono::milliseconds(20));  // part of it, at most
      client->Reset();
    }
    unregistered += kResetting;
    for (auto& client : staying) EXPECT_EQ(NextText(*client), big);
    EXPECT_TRUE(
        console.WaitForLine("Unregistered Connection", std::chrono::seconds(10), unregistered))
        << console.Abridged();

    // The room goes on for those who stayed, and only they get the next text.
    const std::string after = "after round " + std::to_string(round);
    ASSERT_TRUE(staying[1]->SendText(after));
    for (auto& client : staying) EXPECT_EQ(NextText(*client), after);
  }
  ExpectHttpWorks(server.Port());
  EXPECT_TRUE(testing_support::LeaveRoom(console, *staying[0], *staying[1], *staying[2]));
}

}  // namespace
