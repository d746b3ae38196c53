#include "websocket/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/ws_client.hpp"
#include "websocket/fanout.hpp"
#include "websocket/loopback_link.hpp"

namespace websocket {
namespace {

using websocket_test::LinksOnOneThread;

// One batch handed to some of the links: each target with the index of its first text.
struct Batch {
  std::vector<std::string> texts;
  std::vector<std::pair<int, std::size_t>> targets;
};

void HandOff(LinksOnOneThread& links, const Batch& batch) {
  std::vector<SharedText> shared;
  for (const std::string& text : batch.texts) shared.push_back(SharedText::Make(text));
  Fanout fanout;
  fanout.Start(shared);
  for (const auto& [link, first] : batch.targets) {
    ASSERT_FALSE(links.Connection(link).Send(fanout, first));
  }
  fanout.HandOff();
}

// Holds the links' I/O thread until `release` is ready, so that what is handed over meanwhile
// waits for it.
void BlockUntil(LinksOnOneThread& links, std::future<void> release) {
  std::promise<void> blocked;
  boost::asio::post(links.Io(), [&blocked, release = std::move(release)]() mutable {
    blocked.set_value();
    release.wait();
  });
  blocked.get_future().wait();
}

std::vector<std::string> ReadTexts(testing_support::RawClient& peer, std::size_t count) {
  std::vector<std::string> seen;
  while (seen.size() < count) {
    std::optional<testing_support::ServerFrame> frame = testing_support::ReadServerFrame(peer);
    if (!frame) break;
    EXPECT_EQ(frame->first_byte, 0x81);
    seen.push_back(std::move(frame->payload));
  }
  return seen;
}

// Batches that reach a busy I/O thread are written out together. However the target lists
// differ between them (a newcomer from its join notice on, a connection that left, one missing
// from a batch in the middle), each connection gets exactly its texts, in the order handed off;
// with small texts from one copy of their frames, with large ones piece by piece.
TEST(Outbox, BatchesTakenTogetherGiveEachConnectionExactlyItsTexts) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{10 * 1024}}) {
    SCOPED_TRACE(size);
    auto text = [size](const std::string& name) { return name + std::string(size, '.'); };
    LinksOnOneThread links(3);
    std::promise<void> release;
    std::promise<void> blocked;
    boost::asio::post(links.Io(), [&] {
      blocked.set_value();
      release.get_future().wait();
    });
    blocked.get_future().wait();
    // 0 and 1 are in the set, 2 joins at the second batch, 0 leaves after it and comes back.
    const std::vector<Batch> batches = {
        {{text("1a"), text("1b")}, {{0, 0}, {1, 1}}},
        {{text("2a"), text("2b")}, {{0, 0}, {1, 0}, {2, 1}}},
        {{text("3")}, {{2, 0}, {1, 0}}},
        {{text("4")}, {{1, 0}, {0, 0}, {2, 0}}},
    };
    for (const Batch& batch : batches) HandOff(links, batch);
    release.set_value();
    // A last text to all: what comes before it is all each got.
    HandOff(links, {{"end"}, {{0, 0}, {1, 0}, {2, 0}}});
    EXPECT_EQ(ReadTexts(links.Peer(0), 6),
              (std::vector<std::string>{text("1a"), text("1b"), text("2a"), text("2b"),
                                        text("4"), "end"}));
    EXPECT_EQ(ReadTexts(links.Peer(1), 6),
              (std::vector<std::string>{text("1b"), text("2a"), text("2b"), text("3"),
                                        text("4"), "end"}));
    EXPECT_EQ(ReadTexts(links.Peer(2), 4),
              (std::vector<std::string>{text("2b"), text("3"), text("4"), "end"}));
  }
}

// A run waits a few turns of its thread's queue while batches keep coming in; whatever the end
// of a connection does after DeliveriesDone() (here: shutting its link) comes after every text
// handed off before, and so does a close frame asked for after them.
TEST(Outbox, WaitingDeliveriesGoOutBeforeTheConnectionsEnd) {
  LinksOnOneThread links(2);
  std::promise<void> release;
  BlockUntil(links, release.get_future());
  HandOff(links, {{"1", "2"}, {{0, 0}, {1, 0}}});
  HandOff(links, {{"3"}, {{0, 0}, {1, 0}}});
  ASSERT_FALSE(links.Connection(1).WriteClose(""));
  boost::asio::co_spawn(
      links.Io(),
      [&]() -> boost::asio::awaitable<void> {
        co_await links.Connection(0).DeliveriesDone();
        links.Connection(0).Shutdown();
      },
      boost::asio::detached);
  release.set_value();
  EXPECT_EQ(ReadTexts(links.Peer(0), 4), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ReadTexts(links.Peer(1), 3), (std::vector<std::string>{"1", "2", "3"}));
  std::optional<testing_support::ServerFrame> close = testing_support::ReadServerFrame(links.Peer(1));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first_byte, 0x88);
}

// The sends of a run go out together; a connection whose socket takes only part of its texts,
// or none, gets the rest later, in order, behind nobody and holding back nobody.
TEST(Outbox, AConnectionBehindGetsTheRestOfItsTextsInOrderLater) {
  LinksOnOneThread links(3, 1);
  std::vector<std::string> all;
  for (int batch = 0; batch < 64; ++batch) {
    std::vector<std::string> texts;
    for (int i = 0; i < 4; ++i) {
      texts.push_back(std::to_string(batch) + "/" + std::to_string(i) + std::string(1000, '.'));
    }
    HandOff(links, {texts, {{0, 0}, {1, 0}, {2, 0}}});
    // The others read each batch before the next is handed off: every batch is a run of its own.
    EXPECT_EQ(ReadTexts(links.Peer(0), texts.size()), texts);
    EXPECT_EQ(ReadTexts(links.Peer(2), texts.size()), texts);
    all.insert(all.end(), texts.begin(), texts.end());
  }
  EXPECT_EQ(ReadTexts(links.Peer(1), all.size()), all);
}

}  // namespace
}  // namespace websocket
