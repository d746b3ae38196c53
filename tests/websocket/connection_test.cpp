#include "websocket/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/client_frame.hpp"
#include "support/ws_client.hpp"
#include "websocket/close.hpp"
#include "websocket/fanout.hpp"
#include "websocket/loopback_link.hpp"

namespace websocket {
namespace {

using testing_support::ClientFrame;
using testing_support::CloseBody;
using websocket_test::LoopbackLink;

// One server frame read by the peer: first byte and payload; nothing if the stream ended.
struct Frame {
  int first_byte = 0;
  std::string payload;
  bool operator==(const Frame&) const = default;
};
std::optional<Frame> ReadFrame(testing_support::RawClient& peer) {
  std::optional<testing_support::ServerFrame> frame = testing_support::ReadServerFrame(peer);
  if (!frame) return std::nullopt;
  EXPECT_FALSE(frame->masked) << "server frames are never masked";
  return Frame{frame->first_byte, std::move(frame->payload)};
}

// Reads messages until the first error; returns "type:payload" for each and the error's text.
asio::awaitable<std::vector<std::string>> ReadAll(Connection& connection) {
  std::vector<std::string> seen;
  for (;;) {
    Message message = co_await connection.ReadMessage();
    if (message.error) {
      seen.push_back(message.IsClose() ? "close error: " + CloseErrorText(message.close_code,
                                                                          message.close_reason)
                                       : "error: " + message.error.message());
      co_return seen;
    }
    seen.push_back(std::to_string(message.type) + ":" + message.payload);
  }
}

TEST(Connection, ReadsLeftoverBytesFirstAndReportsEofInsideAFrameAs1006) {
  const std::string second = ClientFrame("second");
  LoopbackLink link(ClientFrame("early") + second.substr(0, 3));
  ASSERT_TRUE(link.Peer().Send(second.substr(3) + ClientFrame("x", {.opcode = 2}) +
                               ClientFrame("cut short").substr(0, 4)));
  link.Peer().ShutdownWrite();
  std::vector<std::string> seen = link.Run([&] { return ReadAll(link.Connection()); });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"1:early", "1:second", "2:x",
                                      "close error: websocket: close 1006 (abnormal closure): "
                                      "unexpected EOF"}));
  // The error stays: a later read reports it again.
  Message again = link.Run([&] { return link.Connection().ReadMessage(); });
  EXPECT_EQ(again.error, make_error_code(Errc::kCloseReceived));
  EXPECT_EQ(again.close_code, 1006);
  EXPECT_EQ(again.close_reason, "unexpected EOF");
}

TEST(Connection, ManyFramesInOneReadAreAllHandled) {
  LoopbackLink link;
  std::string burst;
  for (int i = 0; i < 3000; ++i) burst += ClientFrame(std::to_string(i), {.opcode = 9});
  burst += ClientFrame("end");
  ASSERT_TRUE(link.Peer().Send(burst));
  Message message = link.Run([&] { return link.Connection().ReadMessage(); });
  EXPECT_EQ(message.payload, "end");
  for (int i = 0; i < 3000; ++i) {
    std::optional<Frame> pong = ReadFrame(link.Peer());
    ASSERT_TRUE(pong);
    ASSERT_EQ(*pong, (Frame{0x8a, std::to_string(i)}));
  }
}

TEST(Connection, BytesThatCameInWhileNothingWaitedWakeTheNextWait) {
  LoopbackLink link;
  ASSERT_TRUE(link.Peer().Send(ClientFrame("first")));
  EXPECT_EQ(link.Run([&] { return link.Connection().ReadMessage(); }).payload, "first");
  // The read left the socket empty; the next frame comes in while no wait is armed, and the
  // thread's poll sees it then.
  ASSERT_TRUE(link.Peer().Send(ClientFrame("second")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto woken = std::make_shared<std::promise<void>>();
  asio::post(link.Io(), [&] { link.Connection().OnReadable([woken] { woken->set_value(); }); });
  ASSERT_EQ(woken->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(link.Run([&] { return link.Connection().ReadMessage(); }).payload, "second");
}

// Hands `texts` to the connection as the hub does, from the calling thread.
std::error_code SendTexts(Connection& connection, const std::vector<std::string>& texts) {
  std::vector<SharedText> shared;
  for (const std::string& text : texts) shared.push_back(SharedText::Make(text));
  Fanout fanout;
  fanout.Start(shared);
  std::error_code error = connection.Send(fanout, 0);
  fanout.HandOff();
  return error;
}

TEST(Connection, AnsweredCloseMakesLaterWritesFailWithCloseSent) {
  LoopbackLink link;
  ASSERT_TRUE(link.Peer().Send(ClientFrame(CloseBody(4000, "bye"), {.opcode = 8})));
  std::vector<std::string> seen = link.Run([&] { return ReadAll(link.Connection()); });
  EXPECT_EQ(seen, std::vector<std::string>{"close error: websocket: close 4000: bye"});
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x88, CloseBody(4000)}));

  std::error_code error = SendTexts(link.Connection(), {"too late"});
  EXPECT_EQ(error, make_error_code(Errc::kCloseSent));
  EXPECT_EQ(error.message(), "websocket: close sent");
  EXPECT_EQ(link.Connection().WriteClose(""), make_error_code(Errc::kCloseSent));
  link.Connection().Close();  // does not cut the link
  EXPECT_FALSE(link.Peer().IsClosedByPeer(std::chrono::milliseconds(100)));
}

TEST(Connection, TextsFromAnotherThreadGoOutAsWholeFramesInOrder) {
  LoopbackLink link;
  EXPECT_FALSE(SendTexts(link.Connection(), {"short"}));
  EXPECT_FALSE(SendTexts(link.Connection(), {std::string(300, 'm'), ""}));
  EXPECT_FALSE(link.Connection().WriteClose(CloseBody(1000)));
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x81, "short"}));
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x81, std::string(300, 'm')}));
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x81, ""}));
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x88, CloseBody(1000)}));
  EXPECT_EQ(SendTexts(link.Connection(), {"after close"}), make_error_code(Errc::kCloseSent));
}

// The kernel takes only part of a large frame while the peer does not read; the rest waits in
// the send queue. A ping answered meanwhile is queued behind it, so its pong never lands inside
// the large frame.
TEST(Connection, APongWaitsBehindAPartlySentFrame) {
  LoopbackLink link({}, /*small_buffers=*/true);
  const std::string big(1024 * 1024, 'b');
  link.Spawn([&]() -> asio::awaitable<void> { (void)co_await ReadAll(link.Connection()); });
  EXPECT_FALSE(SendTexts(link.Connection(), {big}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the kernel buffers are full
  ASSERT_TRUE(link.Peer().Send(ClientFrame("p", {.opcode = 9})));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pong is queued
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x81, big}));
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x8a, "p"}));
  EXPECT_FALSE(SendTexts(link.Connection(), {"next"}));
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x81, "next"}));
}

// A control reply that has not begun to go out after its wait is taken back; nothing of it goes
// out and the link stays usable.
TEST(Connection, APongThatCannotGoOutInTimeIsDropped) {
  LoopbackLink link({}, /*small_buffers=*/true);
  const std::string big(1024 * 1024, 'b');
  link.Spawn([&]() -> asio::awaitable<void> { (void)co_await ReadAll(link.Connection()); });
  EXPECT_FALSE(SendTexts(link.Connection(), {big}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(link.Peer().Send(ClientFrame("lost", {.opcode = 9})));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // well past the reply's wait
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x81, big}));
  ASSERT_TRUE(link.Peer().Send(ClientFrame("found", {.opcode = 9})));
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x8a, "found"}));
}

// Texts sent together go out as one frame each, in order, in every length form, also when the
// kernel takes only part of them at first.
TEST(Connection, TextsSentTogetherGoOutAsOneFrameEachInOrder) {
  LoopbackLink link({}, /*small_buffers=*/true);
  const std::vector<std::string> texts = {
      "short", "", std::string(300, 'm'), std::string(70000, 'l'), std::string(1024 * 1024, 'b'),
      "last"};
  EXPECT_FALSE(SendTexts(link.Connection(), texts));
  EXPECT_FALSE(SendTexts(link.Connection(), {"next"}));
  for (const std::string& text : texts) EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x81, text}));
  EXPECT_EQ(ReadFrame(link.Peer()), (Frame{0x81, "next"}));
}

// A peer that reads nothing: once the unsent output passes its bound, writing fails for good and
// the queued texts are let go of.
TEST(Connection, UnsentOutputOverItsBoundFailsTheWriting) {
  LoopbackLink link({}, /*small_buffers=*/true);
  const std::string text(64 * 1024, 't');
  std::error_code error;
  // 16 MiB in all, twice the bound; the failure shows at a later send.
  for (int i = 0; i < 256 && !error; ++i) {
    error = SendTexts(link.Connection(), {text});
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 100 && !error; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    error = SendTexts(link.Connection(), {"probe"});
  }
  EXPECT_EQ(error, make_error_code(Errc::kSendLimit));
  EXPECT_EQ(error.message(), "websocket: unsent output over its limit");
  EXPECT_EQ(SendTexts(link.Connection(), {"again"}), error);
  EXPECT_EQ(link.Connection().WriteClose(""), error);
}

TEST(Connection, AFailedWriteIsKept) {
  LoopbackLink link;
  link.Peer().Reset();
  std::error_code first;
  // The reset reaches the server side after a moment; a write then fails, and the next send
  // reports it.
  for (int i = 0; i < 100 && !first; ++i) {
    first = SendTexts(link.Connection(), {"into the void"});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first.category(), std::system_category());
  EXPECT_EQ(SendTexts(link.Connection(), {"again"}), first);
  EXPECT_EQ(link.Connection().WriteClose(""), first);
}

}  // namespace
}  // namespace websocket
