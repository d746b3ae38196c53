// The real binary on port 3000 stopped by SIGTERM or SIGINT: its WebSocket clients are told that
// it is going away, and it still ends by the signal, within a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/client_frame.hpp"
#include "support/raw_client.hpp"
#include "support/service_process.hpp"
#include "support/ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ServerFrame;
using testing_support::WsClient;

// The next close frame the client receives, skipping texts; nothing if the link ends first.
std::optional<ServerFrame> NextClose(WsClient& client) {
  for (;;) {
    std::optional<ServerFrame> frame = client.Read();
    if (!frame || frame->Opcode() == 8) return frame;
  }
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EveryClientGetsGoingAwayAndTheServiceEndsByTheSignalWithinASecond) {
  const int signal = GetParam();
  {
    testing_support::RawClient probe(3000);
    ASSERT_FALSE(probe.Connected()) << "port 3000 is already in use by another process";
  }
  testing_support::ServiceProcess service;
  ASSERT_GT(service.Pid(), 0);
  ASSERT_TRUE(service.WaitForOut("\u256f\n", std::chrono::seconds(20))) << service.Out();

  // One client answers the close frame as a browser does, the other never answers: the service
  // waits for neither beyond its bound.
  WsClient answers(3000), silent(3000);
  ASSERT_TRUE(answers.Join());
  ASSERT_TRUE(silent.Join());
  ASSERT_EQ(answers.ReadText(), "New User joined the chat");  // the second one's

  const Clock::time_point sent = Clock::now();
  ASSERT_EQ(::kill(service.Pid(), signal), 0);
  for (WsClient* client : {&answers, &silent}) {
    std::optional<ServerFrame> close = NextClose(*client);
    ASSERT_TRUE(close.has_value()) << "the link ended without a close frame";
    EXPECT_TRUE(close->Fin());
    EXPECT_FALSE(close->masked);
    EXPECT_EQ(close->payload, "\x03\xe9");  // 1001, going away
    if (client == &answers) {
      ASSERT_TRUE(client->Send(testing_support::CloseFrame(1001)));
    }
  }

  std::optional<int> status = service.WaitForStatus(std::chrono::seconds(5));
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
  EXPECT_EQ(WTERMSIG(*status), signal);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(service.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

}  // namespace
