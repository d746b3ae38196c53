#include "websocket/send_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace websocket {
namespace {

using Clock = SendQueue::Clock;

// What the queue's gather parts point at, as one byte string.
std::string Gathered(const SendQueue& queue, std::size_t max = 64) {
  std::vector<iovec> parts(max);
  std::size_t count = queue.Gather(parts.data(), max);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
  }
  return out;
}

std::string Wire(const SharedText& frame) {
  return std::string(frame.Header()) + std::string(frame.Payload());
}

// Whatever the socket takes each time, the bytes go out once each, in order, frames whole.
TEST(SendQueue, BytesGoOutOnceInOrderHoweverTheSocketCutsThem) {
  const std::vector<SharedText> frames = {SharedText::Make("one"), SharedText::Make(""),
                                          SharedText::Make(std::string(300, 'x')),
                                          SharedText::Make("end", kOpClose)};
  std::string expected;
  for (const SharedText& frame : frames) expected += Wire(frame);
  for (std::size_t step = 1; step <= expected.size(); ++step) {
    SCOPED_TRACE(step);
    SendQueue queue;
    for (const SharedText& frame : frames) queue.Push(frame, Clock::now());
    EXPECT_EQ(queue.Pushed(), frames.size());
    std::string sent;
    while (!queue.Empty()) {
      std::string next = Gathered(queue, 3);  // a frame and a half at most each time
      ASSERT_FALSE(next.empty());
      next.resize(std::min(step, next.size()));
      sent += next;
      queue.Consume(next.size());
    }
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(queue.Done(), frames.size());
    EXPECT_EQ(queue.Charge(), 0u);
  }
}

TEST(SendQueue, AFrameBegunElsewhereSendsOnlyItsRest) {
  SendQueue queue;
  SharedText frame = SharedText::Make("hello");
  queue.Push(frame, Clock::now(), 3);
  EXPECT_EQ(Gathered(queue), Wire(frame).substr(3));
  EXPECT_EQ(queue.Charge(), Wire(frame).size() - 3 + SendQueue::kEntryBytes);
}

// Only a frame none of which has gone out can be taken back; the others keep their order.
TEST(SendQueue, WithdrawTakesBackOnlyUnbegunFrames) {
  SendQueue queue;
  SharedText a = SharedText::Make("aaaa"), b = SharedText::Make("bb"), c = SharedText::Make("c");
  queue.Push(a, Clock::now());
  queue.Push(b, Clock::now());
  queue.Push(c, Clock::now());
  queue.Consume(1);  // a has begun
  EXPECT_FALSE(queue.Withdraw(1));
  EXPECT_TRUE(queue.Withdraw(2));
  EXPECT_FALSE(queue.Withdraw(2));
  EXPECT_EQ(Gathered(queue), Wire(a).substr(1) + Wire(c));
  queue.Consume(Wire(a).size() - 1);
  EXPECT_EQ(queue.Done(), 2u);  // a sent, b withdrawn
  EXPECT_TRUE(queue.Withdraw(3));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Done(), 3u);
}

}  // namespace
}  // namespace websocket
