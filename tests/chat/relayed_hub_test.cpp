// A hub relayed through a shared order: it hands what it takes to the relay and writes only what
// comes back, so that every process's clients see the same order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chat/hub.hpp"
#include "support/console_capture.hpp"

namespace chat {
namespace {

using testing_support::ConsoleCapture;

// Stands in for a client's connection. It keeps each text as a string of its own, so a test can
// still read it after the batch is gone, and it reports success every time.
class Recorder : public websocket::Writer {
 public:
  std::error_code Send(websocket::Fanout& batch, std::size_t first) override {
    // Texts before index `first` in the batch are not meant for this writer, so they are left out
    // of the record.
    for (const websocket::SharedText& text : batch.Texts().subspan(first)) {
      texts.emplace_back(text.Payload());
    }
    return {};
  }
  std::error_code WriteClose(std::string_view) override { return {}; }
  void Close() override {}
  std::vector<std::string> texts;
};

// The shared order as the hub sees it: what was handed over, in order.
class HandedOver : public Relay {
 public:
  // Nothing comes back by itself: the tests play the return path by calling Deliver with the
  // number kept here. `join` is 0 for an ordinary text and nonzero for a join notice.
  void Publish(std::string text, std::uint64_t join) override {
    steps.emplace_back(std::move(text), join);
  }
  std::vector<std::pair<std::string, std::uint64_t>> steps;
};

using Texts = std::vector<std::string>;

TEST(RelayedHub, ANewcomerJoinsWhenItsOwnNoticeComesBack) {
  ConsoleCapture console;
  Hub hub;
  HandedOver relay;
  hub.UseRelay(relay);
  auto first = std::make_shared<Recorder>();
  hub.Register().Post(first, [] {});
  hub.RunOnce();
  ASSERT_EQ(relay.steps.size(), 1u);
  EXPECT_EQ(relay.steps[0].first, kJoinNotice);
  // This number is what ties the returning notice to the client still waiting for it.
  const std::uint64_t join = relay.steps[0].second;
  EXPECT_NE(join, 0u);
  EXPECT_TRUE(hub.Clients().empty()) << "not in the set before its notice is back";

  // All three are queued before one cycle, so the join falls in the middle of a batch: the text
  // ahead of it must not reach the newcomer, the one behind it must.
  hub.Deliver("from elsewhere, before the join", 0, false);
  hub.Deliver(std::string(kJoinNotice), join, true);
  hub.Deliver("from elsewhere, after", 0, false);
  hub.RunOnce();
  EXPECT_EQ(first->texts, (Texts{std::string(kJoinNotice), "from elsewhere, after"}));
  EXPECT_TRUE(hub.Clients().contains(first));

  hub.Broadcast().Post("mine", [] {});
  hub.RunOnce();
  ASSERT_EQ(relay.steps.size(), 2u);
  EXPECT_EQ(relay.steps[1], (std::pair<std::string, std::uint64_t>{"mine", 0}));
  EXPECT_EQ(first->texts.size(), 2u) << "a text taken is not written until it comes back";
  hub.Deliver("mine", 0, true);
  hub.RunOnce();
  EXPECT_EQ(first->texts.back(), "mine");

  // Only this hub's own steps are narrated, when they come back.
  EXPECT_TRUE(console.WaitForText("Recieved BC request: mine\n"));
  // Four cycles ran but only two dots appear, since the cycles that only handle deliveries print
  // none. The two texts from elsewhere leave no line either.
  EXPECT_EQ(console.Text(),
            ".ASFASDFASDFASDf\n"
            "Recieved BC request: New User joined the chat\n"
            "Connection registered\n"
            ".Recieved BC request: mine\n");
}

TEST(RelayedHub, ANewcomerThatLeavesBeforeItsNoticeIsBackNeverJoins) {
  ConsoleCapture console;
  Hub hub;
  HandedOver relay;
  hub.UseRelay(relay);
  auto stays = std::make_shared<Recorder>();
  auto leaves = std::make_shared<Recorder>();
  hub.Register().Post(stays, [] {});
  hub.RunOnce();
  hub.Deliver(std::string(kJoinNotice), relay.steps[0].second, true);
  hub.RunOnce();
  hub.Register().Post(leaves, [] {});
  hub.RunOnce();
  hub.Unregister().Post(leaves, [] {});
  hub.RunOnce();
  // The notice was already handed over when the client left, so it still comes back. Its number
  // must no longer add anybody to the set.
  hub.Deliver(std::string(kJoinNotice), relay.steps[1].second, true);
  hub.RunOnce();
  EXPECT_TRUE(leaves->texts.empty());
  EXPECT_FALSE(hub.Clients().contains(leaves));
  EXPECT_EQ(stays->texts, (Texts{std::string(kJoinNotice), std::string(kJoinNotice)}))
      << "the others still see the notice, as every other process's clients do";
}

}  // namespace
}  // namespace chat
