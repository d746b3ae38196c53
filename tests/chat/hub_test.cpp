#include "chat/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.hpp"
#include "websocket/errors.hpp"

namespace chat {
namespace {

using testing_support::ConsoleCapture;

// A connection that records what the hub hands it. Its writing fails at its `fail_at`-th text
// (counting from 1; 0: never): the texts before it are recorded, and, as with a real connection
// whose I/O thread finds the failure, the hub learns of it at its next Send(). One made with
// AlreadyFailed() reports its error at the first Send(). Like a real connection it keeps its
// first error for good.
class StandIn : public websocket::Writer {
 public:
  explicit StandIn(int fail_at = 0,
                   std::error_code error = std::make_error_code(std::errc::connection_reset))
      : fail_at_(fail_at), error_(error) {}
  static std::shared_ptr<StandIn> AlreadyFailed(
      std::error_code error = std::make_error_code(std::errc::connection_reset)) {
    auto stand_in = std::make_shared<StandIn>(0, error);
    stand_in->kept_ = error;
    return stand_in;
  }

  std::error_code Send(websocket::Fanout& batch, std::size_t first) override {
    ++sends;
    if (shut && !kept_) kept_ = websocket::make_error_code(websocket::Errc::kClosed);
    if (kept_) return kept_;
    for (const websocket::SharedText& text : batch.Texts().subspan(first)) {
      ++attempts;
      if (fail_at_ != 0 && attempts >= fail_at_) {
        kept_ = error_;
        break;
      }
      texts.emplace_back(text.Payload());
    }
    return {};
  }
  std::error_code WriteClose(std::string_view payload) override {
    close_payloads.emplace_back(payload);
    ++closes;
    return kept_;
  }
  void Close() override { ++close_calls; }

  int sends = 0;     // Send() calls, failed ones included
  int attempts = 0;  // texts handed over before the failure
  // Set once the link is shut (its handler has ended); writes fail from then on.
  std::atomic<bool> shut = false;
  std::vector<std::string> texts;
  std::vector<std::string> close_payloads;
  std::atomic<int> closes = 0;  // close_payloads.size(), for another thread to wait on
  int close_calls = 0;

 private:
  int fail_at_;
  std::error_code error_;
  std::error_code kept_;
};

// The capture reads its pipe on a thread of its own: wait for the last line expected.
std::string TextUpTo(ConsoleCapture& console, std::string_view last) {
  EXPECT_TRUE(console.WaitForText(last)) << last;
  return console.Text();
}

void PostRegister(Hub& hub, ConnectionHandle c) {
  hub.Register().Post(std::move(c), [] {});
}
void PostUnregister(Hub& hub, ConnectionHandle c) {
  hub.Unregister().Post(std::move(c), [] {});
}
void PostText(Hub& hub, std::string t) {
  hub.Broadcast().Post(std::move(t), [] {});
}

TEST(Hub, NarratesRegistrationBroadcastAndUnregistration) {
  ConsoleCapture console;
  Hub hub;
  auto a = std::make_shared<StandIn>();
  auto b = std::make_shared<StandIn>();
  PostRegister(hub, a);
  hub.RunOnce();
  PostRegister(hub, b);
  hub.RunOnce();
  PostText(hub, "hi there");
  hub.RunOnce();
  PostUnregister(hub, a);
  hub.RunOnce();
  PostUnregister(hub, a);  // already gone: still narrated
  hub.RunOnce();
  PostText(hub, "");
  hub.RunOnce();

  EXPECT_EQ(TextUpTo(console, ".Recieved BC request: \n"),
            ".ASFASDFASDFASDf\n"
            "Recieved BC request: New User joined the chat\n"
            "Connection registered\n"
            ".ASFASDFASDFASDf\n"
            "Recieved BC request: New User joined the chat\n"
            "Connection registered\n"
            ".Recieved BC request: hi there\n"
            ".Unregistered Connection\n"
            ".Unregistered Connection\n"
            ".Recieved BC request: \n");
  // The newcomer gets its own join notice; nobody gets texts from before it joined.
  EXPECT_EQ(a->texts, (std::vector<std::string>{"New User joined the chat",
                                                "New User joined the chat", "hi there"}));
  EXPECT_EQ(b->texts, (std::vector<std::string>{"New User joined the chat", "hi there", ""}));
  EXPECT_TRUE(hub.Clients().contains(b));
  EXPECT_EQ(hub.Clients().size(), 1u);
}

TEST(Hub, BroadcastToAnEmptySetWritesNothing) {
  ConsoleCapture console;
  Hub hub;
  PostText(hub, "anyone?");
  hub.RunOnce();
  EXPECT_EQ(TextUpTo(console, "anyone?\n"), ".Recieved BC request: anyone?\n");
  EXPECT_TRUE(hub.Clients().empty());
}

TEST(Hub, FailedWriteDropsOnlyThatClient) {
  ConsoleCapture console;
  Hub hub;
  auto good = std::make_shared<StandIn>();
  auto bad = std::make_shared<StandIn>(2);  // takes the join notice, fails on the next text
  PostRegister(hub, good);
  hub.RunOnce();
  PostRegister(hub, bad);
  hub.RunOnce();
  console.Clear();
  PostText(hub, "one");
  hub.RunOnce();
  PostText(hub, "two");
  hub.RunOnce();

  // The failure at "one" is found when "two" is handed over.
  std::string text = TextUpTo(console, "Unregistered Connection\n");
  EXPECT_NE(text.find("Recieved BC request: one\n.Recieved BC request: two\n"
                      "Write error:  Connection reset by peer\nUnregistered Connection\n"),
            std::string::npos)
      << text;
  PostText(hub, "three");
  hub.RunOnce();
  TextUpTo(console, "Recieved BC request: three\n");
  EXPECT_EQ(console.CountLines("Unregistered Connection"), 1);
  EXPECT_EQ(good->texts,
            (std::vector<std::string>{"New User joined the chat", "New User joined the chat", "one",
                                      "two", "three"}));
  EXPECT_EQ(bad->texts, std::vector<std::string>{"New User joined the chat"});
  EXPECT_EQ(bad->sends, 3);  // not handed anything again after it failed
  EXPECT_EQ(bad->close_payloads, std::vector<std::string>{""});
  EXPECT_EQ(bad->close_calls, 1);
  EXPECT_FALSE(hub.Clients().contains(bad));
}

TEST(Hub, RemovalsDuringTheWalkLeaveEveryOtherClientWrittenOnce) {
  ConsoleCapture console;
  Hub hub;
  std::vector<std::shared_ptr<StandIn>> clients;
  for (int i = 0; i < 60; ++i) {
    // Every third client has failed already.
    auto client = i % 3 == 0 ? StandIn::AlreadyFailed() : std::make_shared<StandIn>();
    clients.push_back(client);
    hub.Clients().emplace(client, Client{});
  }
  auto fail_now = StandIn::AlreadyFailed(websocket::make_error_code(websocket::Errc::kCloseSent));
  hub.Clients().emplace(fail_now, Client{});
  PostText(hub, "walk");
  hub.RunOnce();
  TextUpTo(console, "Recieved BC request: walk\n");
  ASSERT_TRUE(console.WaitForLine("Unregistered Connection", std::chrono::seconds(5), 21));
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i]->sends, 1);
    EXPECT_EQ(clients[i]->texts, std::vector<std::string>(i % 3 != 0, "walk"));
    EXPECT_EQ(hub.Clients().contains(clients[i]), i % 3 != 0);
  }
  EXPECT_EQ(hub.Clients().size(), 40u);
  EXPECT_EQ(console.CountLines("Unregistered Connection"), 21);
  EXPECT_EQ(console.CountLines("Write error:  websocket: close sent"), 1);
  EXPECT_EQ(console.CountLines("Write error:  Connection reset by peer"), 20);
}

TEST(Hub, TextsWaitingTogetherGoToEachClientInOneWriteInTheirOrder) {
  ConsoleCapture console;
  Hub hub;
  auto a = std::make_shared<StandIn>();
  auto b = std::make_shared<StandIn>();
  hub.Clients().emplace(a, Client{});
  hub.Clients().emplace(b, Client{});
  const std::vector<std::string> sent = {"one", "", std::string(1000, 'x'), "four"};
  for (const std::string& text : sent) PostText(hub, text);
  for (std::size_t i = 0; i < sent.size(); ++i) hub.RunOnce();

  for (auto& client : {a, b}) {
    EXPECT_EQ(client->texts, sent);
    EXPECT_EQ(client->sends, 1);
  }
  std::string expected;
  for (const std::string& text : sent) expected += ".Recieved BC request: " + text + "\n";
  EXPECT_EQ(TextUpTo(console, "Recieved BC request: four\n"), expected);
}

// A failure that the I/O thread finds inside a batch (the texts before it went out) is narrated
// once, when the connection is next handed a text, after that text's line.
TEST(Hub, AFailureFoundAfterABatchIsNarratedOnceAtTheNextText) {
  ConsoleCapture console;
  Hub hub;
  auto good = std::make_shared<StandIn>();
  auto bad = std::make_shared<StandIn>(2);
  hub.Clients().emplace(good, Client{});
  hub.Clients().emplace(bad, Client{});
  PostText(hub, "one");
  PostText(hub, "two");
  PostText(hub, "three");
  for (int i = 0; i < 3; ++i) hub.RunOnce();
  PostText(hub, "four");
  hub.RunOnce();

  EXPECT_EQ(TextUpTo(console, "Unregistered Connection\n"),
            ".Recieved BC request: one\n"
            ".Recieved BC request: two\n"
            ".Recieved BC request: three\n"
            ".Recieved BC request: four\n"
            "Write error:  Connection reset by peer\n"
            "Unregistered Connection\n");
  EXPECT_EQ(good->texts, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(bad->texts, std::vector<std::string>{"one"});
  EXPECT_EQ(bad->sends, 2);
  EXPECT_EQ(bad->close_payloads, std::vector<std::string>{""});
  EXPECT_FALSE(hub.Clients().contains(bad));
}

// Texts, registrations and an unregistration posted together, taken in whatever order the
// random picks give: clients and console see exactly what handling the items one by one in that
// order shows. A newcomer gets no text taken before its registration; a leaver gets every text
// taken before its unregistration and nothing after; a newcomer whose link failed before its
// registration is narrated inside its registration.
TEST(Hub, ABatchReadsAsItsItemsHandledOneByOne) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    ConsoleCapture console;
    Hub hub;
    auto stays = std::make_shared<StandIn>();
    auto leaves = std::make_shared<StandIn>();
    auto joins = std::make_shared<StandIn>();
    auto doomed = StandIn::AlreadyFailed();
    hub.Clients().emplace(stays, Client{});
    hub.Clients().emplace(leaves, Client{});
    std::vector<std::string> order;  // items in the order the hub took them
    for (std::string text : {"t1", "t2", "t3", "t4"}) {
      hub.Broadcast().Post(text, [&order, text] { order.push_back(text); });
    }
    hub.Register().Post(joins, [&] { order.push_back("joins"); });
    hub.Register().Post(doomed, [&] { order.push_back("doomed"); });
    // Once its Unregister post completes, the leaver's handler may end and shut its link.
    hub.Unregister().Post(leaves, [&] {
      order.push_back("unregister");
      leaves->shut = true;
    });
    for (int i = 0; i < 7; ++i) hub.RunOnce();
    ASSERT_EQ(order.size(), 7u);

    std::vector<std::string> to_stays, to_leaves, to_joins;
    std::string expected;
    bool joined = false, left = false;
    for (const std::string& item : order) {
      expected += '.';
      if (item == "unregister") {
        left = true;
        expected += "Unregistered Connection\n";
        continue;
      }
      std::string text = item;
      if (item == "joins" || item == "doomed") {
        text = kJoinNotice;
        expected += "ASFASDFASDFASDf\nRecieved BC request: " + text + "\n";
        if (item == "doomed") {
          expected += "Write error:  Connection reset by peer\nUnregistered Connection\n";
        }
        expected += "Connection registered\n";
        joined = joined || item == "joins";
      } else {
        expected += "Recieved BC request: " + text + "\n";
      }
      to_stays.push_back(text);
      if (!left) to_leaves.push_back(text);
      if (joined) to_joins.push_back(text);
    }
    EXPECT_EQ(TextUpTo(console, expected), expected);
    EXPECT_EQ(stays->texts, to_stays);
    EXPECT_EQ(leaves->texts, to_leaves);
    EXPECT_EQ(joins->texts, to_joins);
    EXPECT_TRUE(doomed->texts.empty());
    EXPECT_EQ(doomed->sends, 1);
    EXPECT_EQ(doomed->close_payloads, std::vector<std::string>{""});
    EXPECT_TRUE(hub.Clients().contains(joins));
    EXPECT_FALSE(hub.Clients().contains(leaves));
    EXPECT_FALSE(hub.Clients().contains(doomed));
  }
}

// Registrations waiting together: every client gets all the join notices meant for it in one
// write.
TEST(Hub, RegistrationsWaitingTogetherGoOutInOneWriteEach) {
  ConsoleCapture console;
  Hub hub;
  auto present = std::make_shared<StandIn>();
  hub.Clients().emplace(present, Client{});
  std::vector<std::shared_ptr<StandIn>> newcomers;
  for (int i = 0; i < 5; ++i) {
    newcomers.push_back(std::make_shared<StandIn>());
    PostRegister(hub, newcomers.back());
  }
  for (int i = 0; i < 5; ++i) hub.RunOnce();

  EXPECT_EQ(present->texts, std::vector<std::string>(5, std::string(kJoinNotice)));
  EXPECT_EQ(present->sends, 1);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(newcomers[i]->texts, std::vector<std::string>(5 - i, std::string(kJoinNotice)));
    EXPECT_EQ(newcomers[i]->sends, 1);
  }
  std::string step =
      "ASFASDFASDFASDf\nRecieved BC request: New User joined the chat\nConnection registered\n";
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "." + step;
  EXPECT_EQ(TextUpTo(console, expected), expected);
  EXPECT_EQ(hub.Clients().size(), 6u);
}

// The hub's loop on a thread of its own, as in the service; stopped and joined at the end.
class HubThread {
 public:
  explicit HubThread(Hub& hub)
      : hub_(hub), thread_([this] {
          while (!stop_) hub_.RunOnce();
        }) {}
  ~HubThread() {
    stop_ = true;
    PostText(hub_, "wake up");  // the loop waits for an item
    thread_.join();
  }

 private:
  Hub& hub_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

bool WaitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(Hub, CloseAllSendsTheCodeToEveryClientAndWaitsUntilAllHaveLeft) {
  ConsoleCapture console;
  Hub hub;
  auto a = std::make_shared<StandIn>();
  auto b = std::make_shared<StandIn>();
  hub.Clients().emplace(a, Client{});
  hub.Clients().emplace(b, Client{});
  HubThread loop(hub);

  std::future<bool> closing =
      std::async(std::launch::async, [&] { return hub.CloseAll(1001, std::chrono::seconds(30)); });
  ASSERT_TRUE(WaitUntil([&] { return a->closes == 1 && b->closes == 1; }));
  EXPECT_EQ(a->close_payloads, std::vector<std::string>{"\x03\xe9"});  // 1001, no reason
  EXPECT_EQ(b->close_payloads, std::vector<std::string>{"\x03\xe9"});
  // It waits for the clients' handlers to leave, one after the other.
  PostUnregister(hub, a);
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  PostUnregister(hub, b);
  EXPECT_TRUE(closing.get());
  // The hub goes on as before.
  auto c = std::make_shared<StandIn>();
  hub.Register().PostAndWait(c);
  ASSERT_TRUE(
      WaitUntil([&] { return console.Text().find("Connection registered") != std::string::npos; }));
}

TEST(Hub, CloseAllGivesUpAtItsBoundAndAnEmptySetNeedsNoWait) {
  ConsoleCapture console;
  Hub hub;
  HubThread loop(hub);
  EXPECT_TRUE(hub.CloseAll(1001, std::chrono::seconds(30)));  // nobody to wait for

  auto stays = std::make_shared<StandIn>();
  hub.Register().PostAndWait(stays);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(hub.CloseAll(1001, std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(stays->closes, 1);
}

// A stand-in that also notes the threads its texts were handed over on.
class ThreadNoting : public StandIn {
 public:
  std::error_code Send(websocket::Fanout& batch, std::size_t first) override {
    threads.push_back(std::this_thread::get_id());
    return StandIn::Send(batch, first);
  }
  std::vector<std::thread::id> threads;
};

TEST(Hub, PostersRunningTheHubKeepItsOrderAndItsConsole) {
  ConsoleCapture console;
  Hub hub;
  hub.AllowCombining();
  HubThread loop(hub);
  auto recorders = {std::make_shared<ThreadNoting>(), std::make_shared<ThreadNoting>()};
  for (const auto& recorder : recorders) hub.Register().PostAndWait(recorder);

  // Handlers on three I/O threads join, send their texts one after the other as a real handler
  // does, and leave; most posts find the hub idle and run it on their own thread.
  constexpr int kThreads = 3, kPerThread = 4, kTexts = 50;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::shared_ptr<ThreadNoting>> members;
  for (int t = 0; t < kThreads; ++t) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    for (int c = 0; c < kPerThread; ++c) {
      auto member = std::make_shared<ThreadNoting>();
      members.push_back(member);
      const std::string name = std::to_string(members.size() - 1);
      boost::asio::co_spawn(
          *contexts.back(),
          [&hub, member, name]() -> boost::asio::awaitable<void> {
            co_await hub.Register().Post(member);
            for (int i = 0; i < kTexts; ++i) co_await hub.Broadcast().Post(name + ":" + std::to_string(i));
            co_await hub.Unregister().Post(member);
          },
          boost::asio::detached);
    }
  }
  std::vector<std::thread> io_threads;
  for (auto& context : contexts) io_threads.emplace_back([&context] { context->run(); });
  std::vector<std::thread::id> io_ids;
  for (auto& thread : io_threads) io_ids.push_back(thread.get_id());
  for (auto& thread : io_threads) thread.join();  // every post completed: all was handed over

  // Every recorder got the same texts in the same order: each member's join notice and texts,
  // each member's in the order sent.
  // (after their own join notices: the first recorder also saw the second one's).
  const std::vector<std::string>& first = recorders.begin()[0]->texts;
  const std::vector<std::string>& second = recorders.begin()[1]->texts;
  const std::size_t members_count = members.size();
  ASSERT_EQ(first.size(), 2 + members_count * (kTexts + 1));
  const std::vector<std::string> order(first.begin() + 2, first.end());
  EXPECT_EQ(std::vector<std::string>(second.begin() + 1, second.end()), order);
  std::vector<int> next(members_count, 0);
  for (const std::string& text : order) {
    if (text == kJoinNotice) continue;
    const std::size_t colon = text.find(':');
    EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[std::stoul(text.substr(0, colon))]++);
  }
  // A member got a run of that order starting at a join notice (its own) with all its texts.
  for (std::size_t m = 0; m < members_count; ++m) {
    const std::vector<std::string>& got = members[m]->texts;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), kJoinNotice);
    const std::string own_last = std::to_string(m) + ":" + std::to_string(kTexts - 1);
    auto last = std::find(order.begin(), order.end(), own_last);
    ASSERT_NE(last, order.end());
    const auto position = std::search(order.begin(), order.end(), got.begin(), got.end());
    ASSERT_NE(position, order.end()) << "member " << m;
    EXPECT_LE(last, position + static_cast<std::ptrdiff_t>(got.size()) - 1);
  }
  // The I/O threads ran the hub.
  int on_io_threads = 0;
  for (const std::thread::id id : recorders.begin()[0]->threads) {
    on_io_threads += std::count(io_ids.begin(), io_ids.end(), id) > 0;
  }
  EXPECT_GT(on_io_threads, 0);

  // One "." per cycle, whoever ran it, each followed by the lines of its item alone, in the
  // hub's order; the last "." is the cycle waiting now.
  ASSERT_TRUE(WaitUntil([&] {
    return console.CountLines("Unregistered Connection") == static_cast<int>(members_count);
  }));
  const std::string text = console.Text();
  ASSERT_EQ(text.front(), '.');
  std::vector<std::string> pieces;
  for (std::size_t at = 1, dot; at <= text.size(); at = dot + 1) {
    dot = std::min(text.find('.', at), text.size());
    pieces.push_back(text.substr(at, dot - at));
  }
  ASSERT_EQ(pieces.size(), 2 + members_count * (kTexts + 2) + 1);
  EXPECT_EQ(pieces.back(), "");
  const std::string join =
      "ASFASDFASDFASDf\nRecieved BC request: New User joined the chat\nConnection registered\n";
  std::vector<std::string> narrated;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (piece == join) {
      narrated.emplace_back(kJoinNotice);
    } else if (piece.starts_with("Recieved BC request: ") && piece.ends_with("\n") &&
               std::count(piece.begin(), piece.end(), '\n') == 1) {
      narrated.push_back(piece.substr(21, piece.size() - 22));
    } else {
      EXPECT_EQ(piece, "Unregistered Connection\n") << "cycle " << i;
    }
  }
  ASSERT_GE(narrated.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(narrated.begin() + 2, narrated.end()), order);
}

TEST(Rendezvous, APostCompletesOnlyWhenTheHubTakesIt) {
  ConsoleCapture console;
  Hub hub;
  std::atomic<bool> thread_post_done = false;
  std::thread poster([&] {
    hub.Broadcast().PostAndWait("from a thread");
    thread_post_done = true;
  });

  // A coroutine poster on an I/O context of its own.
  boost::asio::io_context io;
  std::atomic<bool> coroutine_post_done = false;
  auto stand_in = std::make_shared<StandIn>();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await hub.Register().Post(stand_in);
        coroutine_post_done = true;
      },
      boost::asio::detached);
  std::thread io_thread([&] { io.run(); });

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(thread_post_done);
  EXPECT_FALSE(coroutine_post_done);

  hub.RunOnce();
  hub.RunOnce();
  poster.join();
  io_thread.join();  // the coroutine resumed on its own context and ended
  EXPECT_TRUE(thread_post_done);
  EXPECT_TRUE(coroutine_post_done);
  EXPECT_TRUE(hub.Clients().contains(stand_in));
}

TEST(Rendezvous, PicksAmongReadyQueuesAtRandomAndTakesEachItemOnce) {
  ConsoleCapture console;
  Hub hub;
  // With one item in each queue, each queue is picked first about a third of the time.
  int first[3] = {0, 0, 0};
  const int rounds = 300;
  for (int round = 0; round < rounds; ++round) {
    int order = 0;
    int taken_at[3] = {-1, -1, -1};
    auto stand_in = std::make_shared<StandIn>();
    hub.Register().Post(stand_in, [&] { taken_at[0] = order++; });
    hub.Broadcast().Post("x", [&] { taken_at[1] = order++; });
    hub.Unregister().Post(stand_in, [&] { taken_at[2] = order++; });
    hub.RunOnce();
    hub.RunOnce();
    hub.RunOnce();
    for (int q = 0; q < 3; ++q) {
      ASSERT_NE(taken_at[q], -1);
      if (taken_at[q] == 0) ++first[q];
    }
    hub.Clients().clear();
  }
  for (int q = 0; q < 3; ++q) {
    EXPECT_GT(first[q], rounds / 6) << "queue " << q;
  }

  // Many posters at once: every item is taken exactly once, in order within its poster.
  constexpr int kPosters = 8, kEach = 200;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        hub.Broadcast().PostAndWait(std::to_string(p) + ":" + std::to_string(i));
      }
    });
  }
  auto recorder = std::make_shared<StandIn>();
  hub.Clients().emplace(recorder, Client{});
  for (int i = 0; i < kPosters * kEach; ++i) hub.RunOnce();
  for (auto& t : posters) t.join();
  ASSERT_EQ(recorder->texts.size(), static_cast<std::size_t>(kPosters * kEach));
  std::vector<int> next(kPosters, 0);
  for (const std::string& text : recorder->texts) {
    int p = std::stoi(text.substr(0, text.find(':')));
    int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(i, next[p]++);
  }
}

}  // namespace
}  // namespace chat
