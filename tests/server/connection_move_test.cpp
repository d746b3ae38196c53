// Idle keep-alive connections moving between I/O threads: served on, nothing lost, and closed
// when the server stops, also in the middle of a move.
#include "server/connection_move.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_date.hpp"
#include "server/listen_socket.hpp"
#include "server/server.hpp"
#include "server/taken_connection.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing_support::RawClient;
using testing_support::TestServer;

// Answers with the request's target and body, noting which thread served it; /upgrade takes
// the connection over and echoes what it reads next.
struct ThreadNotingHandler {
  std::mutex mu;
  std::set<std::thread::id> threads;  // guarded by mu

  RequestHandler Handler() {
    return [this](http::Request& request, http::Response& response) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      if (request.target == "/upgrade") {
        response.status = 101;
        response.AddHeader("Upgrade", "test");
        response.AddHeader("Connection", "Upgrade");
        response.takeover =
            MakeTakeover([](std::unique_ptr<TakenConnection> taken) -> asio::awaitable<void> {
              constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
              char buf[64];
              auto [ec, n] = co_await taken->socket.async_read_some(asio::buffer(buf), tuple);
              if (!ec) co_await asio::async_write(taken->socket, asio::buffer(buf, n), tuple);
            });
        co_return;
      }
      response.body = std::string(request.target) + "|" + std::string(request.body);
    };
  }
  std::size_t ThreadCount() {
    std::lock_guard lock(mu);
    return threads.size();
  }
};

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Every idle moment moves the connection on to the next thread: requests sent one at a time, in
// pieces, right behind an answer (arriving during the move), pipelined, with a body, and at the
// end an upgrade, all come back whole and in order from each thread in turn.
TEST(ConnectionMove, AMovedConnectionKeepsServingAndLosesNoByte) {
  ThreadNotingHandler noting;
  TestServer server(noting.Handler(),
                    ServerOptions{3, http::kMaxConnections, ThreadBalance::Mode::kEveryIdle});
  RawClient client(server.Port());
  auto expect_answer = [&](const std::string& body) {
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);
  };
  for (int i = 0; i < 30; ++i) {
    const std::string target = "/one?" + std::to_string(i);
    ASSERT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\n\r\n"));
    expect_answer(target + "|");
  }
  for (int i = 0; i < 30; ++i) {
    const std::string target = "/pieces?" + std::to_string(i);
    const std::string request = "POST " + target + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    const std::size_t cut = 1 + static_cast<std::size_t>(i) * 7 % (request.size() - 1);
    ASSERT_TRUE(client.Send(request.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(client.Send(request.substr(cut)));
    expect_answer(target + "|hello");
  }
  std::string pipelined;
  for (int i = 0; i < 50; ++i) pipelined += "GET /many?" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.Send(pipelined));
  for (int i = 0; i < 50; ++i) expect_answer("/many?" + std::to_string(i) + "|");
  // The next request goes out as soon as the answer is in, while the connection may be between
  // threads.
  ASSERT_TRUE(client.Send("GET /next?0 HTTP/1.1\r\n\r\n"));
  for (int i = 0; i < 100; ++i) {
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    ASSERT_TRUE(client.Send("GET /next?" + std::to_string(i + 1) + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r->body, "/next?" + std::to_string(i) + "|");
  }
  expect_answer("/next?100|");
  EXPECT_EQ(noting.ThreadCount(), 3u);

  ASSERT_TRUE(client.Send("GET /upgrade HTTP/1.1\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  ASSERT_TRUE(client.Send("ping"));
  EXPECT_EQ(client.ReadExactly(4), "ping");
  EXPECT_TRUE(client.IsClosedByPeer());
}

// A server stopping while connections keep moving closes every one of them, whichever thread it
// was on or between, and leaves no descriptor open.
TEST(ConnectionMove, StoppingWhileConnectionsMoveClosesEveryOne) {
  const std::size_t before = OpenDescriptors();
  ThreadNotingHandler noting;
  auto server = std::make_unique<TestServer>(
      noting.Handler(), ServerOptions{4, http::kMaxConnections, ThreadBalance::Mode::kEveryIdle});
  constexpr int kClients = 16;
  std::atomic<int> answered{0};
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(server->Port()));
  std::vector<std::thread> loops;
  std::vector<int> ends(kClients, 0);  // 1: the last request went unanswered (closed)
  for (int i = 0; i < kClients; ++i) {
    loops.emplace_back([&, i] {
      RawClient& client = *clients[i];
      for (;;) {
        if (!client.Send("GET /loop HTTP/1.1\r\n\r\n")) break;
        auto r = client.ReadResponse();
        if (!r) break;
        if (r->body != "/loop|") return;  // ends[i] stays 0: the test fails below
        answered.fetch_add(1);
      }
      ends[i] = 1;
    });
  }
  // Each client answered many times over, on every thread in turn (a bound, not a timing).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered.load() < kClients * 50 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(answered.load(), kClients * 50);
  server.reset();
  for (auto& loop : loops) loop.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(ends[i], 1) << "client " << i;
    EXPECT_TRUE(clients[i]->IsClosedByPeer()) << "client " << i;
  }
  clients.clear();
  EXPECT_EQ(OpenDescriptors(), before);
}

// A connection handed to a thread that never runs again (its server stopping) is closed with
// that thread's context; on a running one it is served there.
TEST(ConnectionMove, AMoveIntoAStoppedThreadClosesAndIntoARunningOneServes) {
  ListenResult listening = ListenTcp4("127.0.0.1", 0, "127.0.0.1:0");
  ASSERT_FALSE(listening.error);
  const std::uint16_t port = BoundPort(listening.socket.Get());
  asio::io_context here;
  tcp::acceptor acceptor(here, tcp::v4(), listening.socket.Release());
  ThreadNotingHandler noting;
  const RequestHandler handler = noting.Handler();
  http::DateClock clock;

  for (const bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "running" : "stopped");
    std::atomic<std::size_t> active{1};  // as the accept loop counted it
    std::atomic<std::size_t> there_live{0};
    auto there = std::make_unique<asio::io_context>(1);
    ConnectionEnv env{&handler, &clock, &active, &there_live, nullptr, nullptr, {}};
    const IoLane lane{there.get(), &env};
    RawClient client(port);
    tcp::socket socket = acceptor.accept();
    ASSERT_TRUE(MoveConnection(socket, lane, ConnectionLoad{}));
    EXPECT_FALSE(socket.is_open());
    EXPECT_EQ(there_live.load(), 1u);
    // Sent while the move waits for the thread to take it.
    ASSERT_TRUE(client.Send("GET /after HTTP/1.1\r\n\r\n"));
    if (!runs) {
      there.reset();  // never ran: the pending task goes with it, and the socket closes
      EXPECT_TRUE(client.IsClosedByPeer());
      continue;
    }
    std::thread runner([&] { there->run(); });
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/after|");
    client.Close();
    runner.join();  // the connection's task ends with the close: the context runs out of work
    EXPECT_EQ(there_live.load(), 0u);
    EXPECT_EQ(active.load(), 0u);
  }
}

}  // namespace
}  // namespace server
