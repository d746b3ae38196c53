// The connection handler's unexpected-failure path, with a hub of the test's own.
#include "chat/upgrade.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/client_frame.hpp"
#include "support/console_capture.hpp"
#include "support/ws_client.hpp"
#include "websocket/loopback_link.hpp"

namespace chat {
namespace {

using testing_support::ClientFrame;
using websocket_test::LoopbackLink;

// A hub of the test's own, looping on a thread until the test ends.
class HubThread {
 public:
  HubThread()
      : thread_([this] {
          while (!stop_) hub_.RunOnce();
        }) {}
  ~HubThread() {
    stop_ = true;
    hub_.Broadcast().Post("", [] {});  // wakes the loop for its last cycle
    thread_.join();
  }
  Hub& Get() { return hub_; }

 private:
  Hub hub_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

std::string ReadTextFrame(testing_support::RawClient& peer) {
  std::optional<testing_support::ServerFrame> frame = testing_support::ReadServerFrame(peer);
  if (!frame || frame->first_byte != 0x81) return "<no text frame>";
  return frame->payload;
}

class HandlerFailure : public ::testing::Test {
 protected:
  // Runs Upgrade on the link with a hook that throws on the text "boom".
  void Start() {
    link_.Spawn([this]() -> asio::awaitable<void> {
      co_await Upgrade(link_.Handle(), hub_.Get(), [](std::string_view text) {
        if (text == "boom") throw std::runtime_error("it went \"boom\"");
      });
      ended_.set_value();
    });
  }

  testing_support::ConsoleCapture console_;
  HubThread hub_;
  LoopbackLink link_;
  std::promise<void> ended_;
};

TEST_F(HandlerFailure, CleansUpReportsOnStandardErrorAndTellsTheClient) {
  ::testing::internal::CaptureStderr();
  Start();
  EXPECT_EQ(ReadTextFrame(link_.Peer()), "New User joined the chat");
  ASSERT_TRUE(link_.Peer().Send(ClientFrame("boom")));
  EXPECT_EQ(ReadTextFrame(link_.Peer()), "{\"error\":\"it went \\\"boom\\\"\"}\n");
  ASSERT_EQ(ended_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stderr_text.starts_with("panic: it went \"boom\"\n")) << stderr_text;
  EXPECT_TRUE(stderr_text.ends_with("\n"));

  ASSERT_TRUE(console_.WaitForLine("Unregistered Connection"));
  EXPECT_LT(console_.IndexOf("Messgae boom"), console_.IndexOf("1"));
  EXPECT_EQ(console_.CountLines("Messgae BCd boom"), 0);
  EXPECT_EQ(console_.CountLines("ASDF"), 0);  // the failure skipped the rest of the steps
}

TEST_F(HandlerFailure, ReportsWhenTheErrorMessageCannotBeWritten) {
  ::testing::internal::CaptureStderr();
  Start();
  EXPECT_EQ(ReadTextFrame(link_.Peer()), "New User joined the chat");
  ASSERT_FALSE(link_.Connection().WriteClose(""));  // from now on every write fails
  ASSERT_TRUE(link_.Peer().Send(ClientFrame("boom")));
  ASSERT_EQ(ended_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stderr_text.starts_with("panic: it went \"boom\"\n")) << stderr_text;
  EXPECT_TRUE(stderr_text.ends_with("\ncould not write error response: websocket: close sent\n"))
      << stderr_text;
}

}  // namespace
}  // namespace chat
