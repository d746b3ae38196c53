#include "base/send_batch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/socket_pair.hpp"

namespace base {
namespace {

using testing_support::SocketPair;

// Every send goes to its own socket and reports what that socket did with it: all taken, none
// from a full socket (no waiting), and the error of a socket whose peer has gone (no signal).
TEST(SendBatch, EachSendReportsWhatItsSocketTook) {
  SendBatch batch;
  if (!batch.Usable()) GTEST_SKIP() << "no io_uring here";
  SocketPair open, full, gone;
  full.Fill();
  gone.CloseFarEnd();

  const std::string text = "hello";
  const int fds[] = {open.ends[0], full.ends[0], gone.ends[0]};
  for (std::uint32_t i = 0; i < 3; ++i) batch.Add(fds[i], text.data(), text.size(), 100 + i);
  std::map<std::uint32_t, ssize_t> results;
  batch.Submit([&](std::uint32_t tag, ssize_t result) {
    EXPECT_TRUE(results.emplace(tag, result).second) << tag;
  });
  EXPECT_EQ(results, (std::map<std::uint32_t, ssize_t>{{100, 5}, {101, -EAGAIN}, {102, -EPIPE}}));
  EXPECT_EQ(open.Drain(), text);
  EXPECT_TRUE(batch.Empty());
  EXPECT_TRUE(batch.Usable());
}

// A batch filled to the brim goes out whole, and the ring serves batch after batch; sends to
// one socket go out in the order added.
TEST(SendBatch, FullBatchesGoOutOneAfterAnother) {
  SendBatch batch;
  if (!batch.Usable()) GTEST_SKIP() << "no io_uring here";
  std::vector<SocketPair> pairs(16);
  const std::string digits = "0123456789";
  std::vector<std::string> expected(pairs.size());
  std::size_t reported = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; !batch.Full(); ++i) {
      const std::size_t pair = i % pairs.size();
      const char* digit = &digits[(i / pairs.size()) % digits.size()];
      batch.Add(pairs[pair].ends[0], digit, 1, 0);
      expected[pair] += *digit;
    }
    batch.Submit([&](std::uint32_t, ssize_t result) {
      EXPECT_EQ(result, 1);
      ++reported;
    });
  }
  EXPECT_EQ(reported, 3 * SendBatch::kEntries);
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].Drain(), expected[i]);
}

// The switch the tests of the plain path run under (tests/CMakeLists.txt): with it set, no ring,
// so those runs cannot pass through the ring unnoticed.
TEST(SendBatch, TheEnvironmentSwitchLeavesNoRing) {
  const char* setting = std::getenv(kRingSwitchVariable);
  if (setting == nullptr || std::string(setting) != "off") GTEST_SKIP() << "the switch is not set";
  SendBatch batch;
  EXPECT_FALSE(batch.Usable());
}

}  // namespace
}  // namespace base
