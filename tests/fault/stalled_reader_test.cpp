// A chat client that stops reading while texts are broadcast. The hub's write to it can complete
// only while the link's buffers have room; once they are full, the write is given up after its
// time bound, the client is dropped with its "Write error: " line, and the texts flow on to the
// others, each exactly once and in order.
#include <gtest/gtest.h>

#include <chrono>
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

  std::thread sending([&] {
    for (int i = 0; i < kTexts; ++i) {
      if (!sender.SendText(Text(i))) return;
    }
  });
  std::vector<std::string> at_reader;
  std::thread reading([&] { at_reader = ReadTexts(reader, kTexts, std::chrono::seconds(60)); });
  std::vector<std::string> at_sender = ReadTexts(sender, kTexts, std::chrono::seconds(60));
  reading.join();
  sending.join();

  // Every text reached both readers, once each, in the order sent (one sender).
  ASSERT_EQ(at_sender.size(), static_cast<std::size_t>(kTexts));
  ASSERT_EQ(at_reader.size(), static_cast<std::size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_EQ(at_sender[i], Text(i)) << i;
    ASSERT_EQ(at_reader[i], Text(i)) << i;
  }

  // The stalled client was dropped by the hub with a failed write, while its link is still open.
  ASSERT_TRUE(console.WaitForText("Write error:  ", std::chrono::seconds(5)));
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

}  // namespace
