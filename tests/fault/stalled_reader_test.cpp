// Chat clients that stop reading while texts are broadcast. What their links do not take waits in
// their own send queues while the texts flow on to the others, each exactly once and in order;
// a client whose unsent output passes its bound (in bytes, or a text unsent for its time bound)
// is dropped with its "Write error: " line, and one that resumes in time loses nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.hpp"
#include "support/parley_server.hpp"
#include "support/ws_client.hpp"

namespace {

using testing_support::kJoinNotice;
using testing_support::WsClient;

// Reads texts other than join notices until `count` have arrived or `timeout` passes.
std::vector<std::string> ReadTexts(WsClient& client, std::size_t count,
                                   std::chrono::seconds timeout) {
  std::vector<std::string> texts;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (texts.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto frame = client.ReadMessage(std::chrono::seconds(1));
    if (!frame) continue;
    if (frame->Opcode() != 1) break;
    if (frame->payload != kJoinNotice) texts.push_back(std::move(frame->payload));
  }
  return texts;
}

std::string Text(int i) {
  std::string text = "text " + std::to_string(i) + " ";
  text.resize(64 * 1024, static_cast<char>('a' + i % 26));
  return text;
}

// `sender` sends Text(0) to Text(count - 1) while it and `reader` read; each must receive them
// all, once each, in order.
void SendAndReceiveAll(WsClient& sender, WsClient& reader, int count) {
  std::thread sending([&] {
    for (int i = 0; i < count; ++i) {
      if (!sender.SendText(Text(i))) return;
    }
  });
  std::vector<std::string> at_reader;
  std::thread reading([&] { at_reader = ReadTexts(reader, count, std::chrono::seconds(60)); });
  std::vector<std::string> at_sender = ReadTexts(sender, count, std::chrono::seconds(60));
  reading.join();
  sending.join();
  ASSERT_EQ(at_sender.size(), static_cast<std::size_t>(count));
  ASSERT_EQ(at_reader.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(at_sender[i], Text(i)) << i;
    ASSERT_EQ(at_reader[i], Text(i)) << i;
  }
}

TEST(StalledReader, IsDroppedWithAWriteErrorWhileTheOthersReceiveEveryText) {
  // Enough to fill the stalled client's receive buffer and the server's send buffer, which the
  // kernel lets grow to a few MiB.
  constexpr int kTexts = 160;
  testing_support::ConsoleCapture console;
  testing_support::ParleyServer server;

  WsClient sender(server.Port()), reader(server.Port());
  WsClient stalled(server.Port(), {.receive_buffer = 4096});
  ASSERT_TRUE(sender.Handshake());
  ASSERT_TRUE(reader.Handshake());
  ASSERT_TRUE(stalled.Handshake());
  ASSERT_TRUE(console.WaitForLine("Connection registered", std::chrono::seconds(10), 3));
  // From here on the stalled client reads nothing.

  // Every text reached both readers, once each, in the order sent (one sender).
  ASSERT_NO_FATAL_FAILURE(SendAndReceiveAll(sender, reader, kTexts));

  // The stalled client was dropped by the hub with a failed write, while its link is still open
  // (once its oldest unsent text has waited its time bound).
  ASSERT_TRUE(console.WaitForText("Write error:  ", std::chrono::seconds(30)));
  std::vector<std::string> errors;
  for (const std::string& line : console.Lines()) {
    std::size_t at = line.find("Write error: ");
    if (at != std::string::npos) errors.push_back(line.substr(at));
  }
  ASSERT_EQ(errors.size(), 1u) << console.Abridged();
  // "Write error: ", a space, and the text of the write's time bound.
  EXPECT_EQ(errors[0], "Write error:  websocket: write timed out");
  EXPECT_GE(console.CountLines("Unregistered Connection"), 1);

  // Its handler is still reading; when the client goes, it unregisters once more.
  stalled.Reset();
  EXPECT_TRUE(console.WaitForLine("Unregistered Connection", std::chrono::seconds(10), 2));
  EXPECT_TRUE(testing_support::LeaveRoom(console, sender, reader));
}

TEST(StalledReader, SeveralAtOnceHoldNobodyElseUp) {
  constexpr int kStalled = 5;
  constexpr int kTexts = 64;  // 4 MiB: under the byte bound, so each is dropped by its time bound
  testing_support::ConsoleCapture console;
  testing_support::ParleyServer server;

  WsClient sender(server.Port()), reader(server.Port());
  ASSERT_TRUE(sender.Handshake());
  ASSERT_TRUE(reader.Handshake());
  std::vector<std::unique_ptr<WsClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(
        std::make_unique<WsClient>(server.Port(), WsClient::Options{.receive_buffer = 4096}));
    ASSERT_TRUE(stalled.back()->Handshake());
  }
  ASSERT_TRUE(console.WaitForLine("Connection registered", std::chrono::seconds(10), 2 + kStalled));

  ASSERT_NO_FATAL_FAILURE(SendAndReceiveAll(sender, reader, kTexts));
  // Nobody waited for the stalled ones: every text arrived before any of them was given up.
  EXPECT_EQ(console.CountLines("Unregistered Connection"), 0) << console.Abridged();

  // Then each stalled one is dropped, once, with the time bound's error.
  ASSERT_TRUE(console.WaitForLine("Unregistered Connection", std::chrono::seconds(40), kStalled))
      << console.Abridged();
  EXPECT_EQ(console.CountLines("Write error:  websocket: write timed out"), kStalled)
      << console.Abridged();
  for (auto& client : stalled) client->Reset();
  EXPECT_TRUE(
      console.WaitForLine("Unregistered Connection", std::chrono::seconds(10), 2 * kStalled));
  // The room still works for those who stayed.
  ASSERT_TRUE(sender.SendText("after"));
  EXPECT_EQ(ReadTexts(reader, 1, std::chrono::seconds(10)), std::vector<std::string>{"after"});
  EXPECT_TRUE(testing_support::LeaveRoom(console, sender, reader));
}

TEST(StalledReader, OneThatResumesBeforeItsBoundKeepsEverything) {
  constexpr int kTexts = 64;
  testing_support::ConsoleCapture console;
  testing_support::ParleyServer server;

  WsClient sender(server.Port());
  WsClient paused(server.Port(), {.receive_buffer = 4096});
  ASSERT_TRUE(sender.Handshake());
  ASSERT_TRUE(paused.Handshake());
  ASSERT_TRUE(console.WaitForLine("Connection registered", std::chrono::seconds(10), 2));

  std::thread sending([&] {
    for (int i = 0; i < kTexts; ++i) {
      if (!sender.SendText(Text(i))) return;
    }
  });
  std::vector<std::string> at_sender = ReadTexts(sender, kTexts, std::chrono::seconds(60));
  sending.join();
  ASSERT_EQ(at_sender.size(), static_cast<std::size_t>(kTexts));
  // Everything has reached the sender; the paused client's share waits for it. It reads again
  // well within the time bound.
  std::vector<std::string> at_paused = ReadTexts(paused, kTexts, std::chrono::seconds(60));
  ASSERT_EQ(at_paused.size(), static_cast<std::size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) ASSERT_EQ(at_paused[i], Text(i)) << i;
  EXPECT_EQ(console.CountLines("Unregistered Connection"), 0) << console.Abridged();
  EXPECT_EQ(console.Text().find("Write error: "), std::string::npos);
  EXPECT_TRUE(testing_support::LeaveRoom(console, sender, paused));
}

}  // namespace
