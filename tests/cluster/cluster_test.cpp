// Several service processes, one service: accounts, sessions and the room shared through a real
// redis-server on a Unix socket, each process in a network namespace of its own on port 3000.
#include "support/cluster.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.hpp"
#include "support/ws_client.hpp"

namespace {

using testing_support::NamespacedService;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::RedisServer;
using testing_support::WsClient;

// The text each newcomer reads first; the room tests also use it to check the notices that earlier
// clients receive.
constexpr char kJoin[] = "New User joined the chat";

// A macro rather than a function because GTEST_SKIP returns from the function it stands in; inside
// a helper it would leave only the helper and the test would run on.
#define REQUIRE_NAMESPACES()                                                        \
  if (!testing_support::CanMakeNamespaces()) {                                      \
    GTEST_SKIP() << "not root: network namespaces (unshare -n) need root, skipped"; \
  }

// One HTTP exchange with the service in `service`'s namespace; `bound` limits each read.
std::optional<RawResponse> Exchange(NamespacedService& service, const std::string& request,
                                    std::chrono::seconds bound = std::chrono::seconds(8)) {
  // Stays empty when the connection, the send or the read fails, so callers check for an answer
  // before they look at its status.
  std::optional<RawResponse> answer;
  // Every service listens on port 3000 of its own namespace, so the connection has to be made from
  // inside the right one.
  service.InNamespace([&] {
    RawClient client(3000, bound);
    if (client.Connected() && client.Send(request)) answer = client.ReadResponse();
  });
  return answer;
}

// The length is counted from the body as given, so `json` goes out unchanged and a malformed body
// would reach the service as it is.
std::optional<RawResponse> Post(NamespacedService& service, const std::string& path,
                                const std::string& json,
                                std::chrono::seconds bound = std::chrono::seconds(8)) {
  return Exchange(service,
                  "POST " + path +
                      " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(json.size()) + "\r\n\r\n" + json,
                  bound);
}

// The values are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::optional<RawResponse> Register(NamespacedService& service, const std::string& login,
                                    const std::string& password, const std::string& name,
                                    std::chrono::seconds bound = std::chrono::seconds(8)) {
  return Post(service, "/api/auth/register",
              R"({"loginname":")" + login + R"(","password":")" + password + R"(","username":")" +
                  name + R"("})",
              bound);
}

// The session token of a successful login, or nothing.
std::optional<std::string> Login(NamespacedService& service, const std::string& login,
                                 const std::string& password) {
  std::optional<RawResponse> answer =
      Post(service, "/api/auth/login",
           R"({"loginname":")" + login + R"(","password":")" + password + R"("})");
  // Any status but 200 gives nothing, so a wrong password and an outage look alike here. The test
  // that must tell them apart posts the login itself.
  if (!answer || answer->status != 200) return std::nullopt;
  std::optional<std::string> cookie = answer->Header("Set-Cookie");
  if (!cookie) return std::nullopt;
  // Takes what lies between the first '=' and the first ';'. For "session-token=abc; Path=/" the
  // '=' is at 13, so start is 14, the ';' is at 17 and the 3 characters "abc" are returned.
  // Without a ';' the length is huge and substr stops at the end of the string.
  std::size_t start = cookie->find('=') + 1;
  return cookie->substr(start, cookie->find(';') - start);
}

std::optional<RawResponse> WhoAmI(NamespacedService& service, const std::string& token) {
  return Exchange(service, "GET /api/auth/username HTTP/1.1\r\nHost: x\r\nCookie: session-token=" +
                               token + "\r\n\r\n");
}

// A chat client of the service in `service`'s namespace, joined: its first text was read.
std::unique_ptr<WsClient> JoinRoom(NamespacedService& service, std::string* first_text) {
  // Only the connecting has to happen inside the namespace. A socket stays in the network
  // namespace it was created in, so the upgrade and all later reads work from outside.
  std::unique_ptr<WsClient> client;
  service.InNamespace([&] { client = std::make_unique<WsClient>(3000, std::chrono::seconds(8)); });
  if (!client || !client->Upgrade()) return nullptr;
  // Waiting for this text means the client is in the room before the caller goes on, so texts sent
  // afterwards should reach it. On failure `first_text` is left untouched.
  std::optional<std::string> first = client->ReadText();
  if (!first) return nullptr;
  *first_text = *first;
  return client;
}

// Counts occurrences of `needle`, which gives lines when each line holds it once. "a\nb\n"
// searched for "\n" has hits at 1 and 3, so the result is 2.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Two services, A and B, that share nothing but one Redis server, so whatever a test does on one
// and sees on the other must have passed through Redis.
class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, which matters because the pointers
    // below would still be null there.
    REQUIRE_NAMESPACES();
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->Running());
    for (auto* service : {&a_, &b_}) {
      *service = std::make_unique<NamespacedService>(redis_->Url());
      ASSERT_TRUE((*service)->WaitUntilListening()) << (*service)->Process().Err();
    }
  }

  // Members are destroyed in reverse order, so both services are gone before the Redis server they
  // are linked to.
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<NamespacedService> a_;
  std::unique_ptr<NamespacedService> b_;
};

TEST_F(Cluster, AccountsAndSessionsAreShared) {
  std::optional<RawResponse> made = Register(*a_, "ann", "secret", "Ann A.");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200);
  // The name was taken through A, so B can refuse it only by looking at the shared accounts.
  std::optional<RawResponse> again = Register(*b_, "ann", "other", "Impostor");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(again->body, "couldn't register user");

  std::optional<std::string> token = Login(*b_, "ann", "secret");
  ASSERT_TRUE(token);
  // B issued the token; A has to accept it just as B does.
  for (auto* service : {a_.get(), b_.get()}) {
    std::optional<RawResponse> name = WhoAmI(*service, *token);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->status, 200);
    EXPECT_EQ(name->body, "Ann A.");
  }
  EXPECT_FALSE(Login(*a_, "ann", "other")) << "the second registration changed nothing";
  // No login here issued this token. The answer is 401, as opposed to the 500 given when sessions
  // cannot be looked up at all.
  std::optional<RawResponse> stranger = WhoAmI(*a_, "00000000-0000-1000-8000-000000000000");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);
  EXPECT_TRUE(a_->Process().WaitForOut("3\n", std::chrono::seconds(5)));
}

// Registrations race for one name on both processes at once. A check followed by a separate write
// would let several through; exactly one may win, and the account must keep the winner's password.
TEST_F(Cluster, FortyConcurrentRegistrationsOfOneNameMakeOneAccount) {
  constexpr int kRegistrations = 40;
  constexpr std::chrono::seconds kSlowBound{60};
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRegistrations; ++i) {
    threads.emplace_back([&, i] {
      // Forty hashes queue behind each other, slowly on a loaded machine or under a sanitizer:
      // the longer bound only limits how long a failing run waits.
      std::optional<RawResponse> answer = Register(i % 2 ? *a_ : *b_, "bob", "pw" + std::to_string(i),
                                                   "Bob " + std::to_string(i), kSlowBound);
      // An answer that is missing or of another kind raises neither counter, so the two totals
      // checked below also show that all 40 were answered as expected.
      if (answer && answer->status == 200) ++created;
      if (answer && answer->status == 500 && answer->body == "couldn't register user") ++refused;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kRegistrations - 1);
  int passwords_that_work = 0;
  for (int i = 0; i < kRegistrations; ++i) {
    // Each password is tried on the process that did not handle its registration: number 3 was
    // registered on A and logs in on B. Exactly one success shows that no loser overwrote the
    // winner's password.
    passwords_that_work += Login(i % 2 ? *b_ : *a_, "bob", "pw" + std::to_string(i)).has_value();
  }
  EXPECT_EQ(passwords_that_work, 1);
}

TEST_F(Cluster, RoomAcrossProcessesHasOneOrderForEveryClient) {
  // Joined one after the other: a1 and a2 on A, b1 and b2 on B.
  std::vector<std::unique_ptr<WsClient>> clients;
  // The order fixes the numbering used below: clients 0 and 1 are on A, 2 and 3 on B.
  for (NamespacedService* service : {a_.get(), a_.get(), b_.get(), b_.get()}) {
    std::string first;
    clients.push_back(JoinRoom(*service, &first));
    ASSERT_TRUE(clients.back());
    EXPECT_EQ(first, kJoin) << "a newcomer's first text is its own join notice";
    // Everybody before it receives its notice, wherever they are.
    for (std::size_t i = 0; i + 1 < clients.size(); ++i) {
      // This also empties the queues: client 0 reads three notices after its own. One left unread
      // would turn up among the chat texts and spoil the comparison.
      EXPECT_EQ(clients[i]->ReadText(), kJoin) << "client " << i;
    }
  }
  constexpr int kTextsEach = 25;
  std::vector<std::thread> senders;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    // `c` is captured by value because the loop moves on while the thread runs. Each thread sends
    // on its own client only, and nobody reads until all have finished.
    senders.emplace_back([&, c] {
      for (int i = 0; i < kTextsEach; ++i) {
        clients[c]->SendText("from " + std::to_string(c) + " #" + std::to_string(i));
      }
    });
  }
  for (std::thread& t : senders) t.join();
  // 25 texts from each of 4 clients: every client must receive 100, its own included.
  const std::size_t total = kTextsEach * clients.size();
  std::vector<std::vector<std::string>> seen(clients.size());
  for (std::size_t c = 0; c < clients.size(); ++c) {
    for (std::size_t i = 0; i < total; ++i) {
      std::optional<std::string> text = clients[c]->ReadText();
      ASSERT_TRUE(text) << "client " << c << " after " << i << " texts";
      seen[c].push_back(*text);
    }
  }
  // Exactly 100 texts were read, so 100 distinct ones mean that none came twice and none is
  // missing.
  std::set<std::string> distinct(seen[0].begin(), seen[0].end());
  EXPECT_EQ(distinct.size(), total) << "every text exactly once, the sender's own included";
  for (std::size_t c = 1; c < clients.size(); ++c) EXPECT_EQ(seen[c], seen[0]) << "client " << c;
  // Each sender's texts keep the order they were sent in.
  for (std::size_t c = 0; c < clients.size(); ++c) {
    int next = 0;
    // Checking the first client's list is enough, since the others were just compared with it.
    // `next` must run from 0 to 24 for each sender.
    for (const std::string& text : seen[0]) {
      if (text.starts_with("from " + std::to_string(c) + " #")) {
        EXPECT_EQ(text, "from " + std::to_string(c) + " #" + std::to_string(next++));
      }
    }
  }
  // Each process narrates its own clients' texts only.
  EXPECT_TRUE(
      a_->Process().WaitForOut("Recieved BC request: from 1 #24\n", std::chrono::seconds(5)));
  EXPECT_TRUE(
      b_->Process().WaitForOut("Recieved BC request: from 3 #24\n", std::chrono::seconds(5)));
  // Client 2 is on B, so A passes its texts on to A's clients without narrating them.
  EXPECT_EQ(a_->Process().Out().find("Recieved BC request: from 2 "), std::string::npos);
  // Four clients joined the room, but only two of them through A.
  EXPECT_EQ(CountLines(a_->Process().Out(), "Connection registered\n"), 2);
}

TEST_F(Cluster, ARestartedProcessKnowsTheAccountsAndSessions) {
  ASSERT_TRUE(Register(*a_, "cy", "pw", "Cy"));
  std::optional<std::string> token = Login(*a_, "cy", "pw");
  ASSERT_TRUE(token);
  // Resetting first matters: assigning the new service directly would start it while the old
  // process was still running.
  a_.reset();  // SIGKILL: nothing of it is left but what Redis holds
  a_ = std::make_unique<NamespacedService>(redis_->Url());
  ASSERT_TRUE(a_->WaitUntilListening());
  // The token dates from before the restart, so the new process can know it only from Redis.
  std::optional<RawResponse> name = WhoAmI(*a_, *token);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->status, 200);
  EXPECT_EQ(name->body, "Cy");
  EXPECT_TRUE(Login(*a_, "cy", "pw"));
}

// Follows one outage from start to end: stored data is refused with an error while Redis is down,
// the room keeps working within a process, and everything comes back without restarting a service.
TEST_F(Cluster, RedisStoppedAndStartedAgainMidChat) {
  ASSERT_EQ(Register(*a_, "dee", "pw", "Dee")->status, 200);
  std::optional<std::string> token = Login(*a_, "dee", "pw");
  ASSERT_TRUE(token);
  std::string first;
  std::unique_ptr<WsClient> on_a = JoinRoom(*a_, &first);
  ASSERT_TRUE(on_a);
  std::unique_ptr<WsClient> on_b = JoinRoom(*b_, &first);
  ASSERT_TRUE(on_b);
  // B's newcomer is announced on A too; unread, this notice would be taken for the answer to
  // "before".
  ASSERT_EQ(on_a->ReadText(), kJoin);
  on_a->SendText("before");
  EXPECT_EQ(on_a->ReadText(), "before");
  EXPECT_EQ(on_b->ReadText(), "before");

  redis_->Stop();
  // Failures are answered, not held: each read below waits at most the client's 8 s.
  std::optional<RawResponse> refused = Register(*a_, "eve", "pw", "Eve");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "couldn't register user");
  // Posted directly rather than through Login, which would hide the status and the body.
  std::optional<RawResponse> no_login =
      Post(*b_, "/api/auth/login", R"({"loginname":"dee","password":"pw"})");
  ASSERT_TRUE(no_login);
  EXPECT_EQ(no_login->status, 500);
  EXPECT_EQ(no_login->body, "couldn't log user in");
  std::optional<RawResponse> unchecked = WhoAmI(*b_, *token);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->status, 500) << "an outage is not a logout";
  // Within one process the room goes on meanwhile.
  on_a->SendText("during");
  // Only A's own client is checked here; nothing is claimed about whether this text ever reaches
  // B.
  EXPECT_EQ(on_a->ReadText(), "during");

  ASSERT_TRUE(redis_->Start());
  // Chat across the processes resumes by itself.
  bool resumed = false;
  // One probe may be lost while the processes link up again, so they are repeated. The waits on B
  // add up to at most 100 times 200 ms, about 20 s.
  for (int i = 0; i < 100 && !resumed; ++i) {
    on_a->SendText("probe");
    // A's client gets every probe back, link or no link, and must read each one so that the next
    // read matches the next probe.
    EXPECT_EQ(on_a->ReadText(), "probe");
    // Probes lost while the link was down never come; a short wait for each keeps the loop brisk.
    if (auto frame = on_b->ReadMessage(std::chrono::milliseconds(200))) {
      // A late text other than a probe does not count as resumed; the loop just goes on.
      resumed = frame->payload == "probe";
    }
  }
  ASSERT_TRUE(resumed);
  EXPECT_EQ(WhoAmI(*b_, *token)->status, 200) << "accounts and sessions survived the restart";
  for (auto* service : {a_.get(), b_.get()}) {
    ASSERT_TRUE(Login(*service, "dee", "pw"));
    EXPECT_TRUE(service->Process().WaitForErr("redis: linked to ", std::chrono::seconds(5)));
    const std::string& err = service->Process().Err();
    // Exactly one line for the loss and one for the recovery, however many attempts lay between.
    // The link made at start, with Redis already up, is not reported.
    EXPECT_EQ(CountLines(err, "redis: no link to "), 1) << err;
    EXPECT_EQ(CountLines(err, "redis: linked to "), 1) << err;
  }
}

TEST(ClusterStart, AnUnreachableRedisAtStartIsWaitedFor) {
  REQUIRE_NAMESPACES();
  RedisServer redis;
  ASSERT_TRUE(redis.Running());
  // Started and then stopped, so that there is a valid URL with nobody answering on it, and the
  // same server can be started again later.
  redis.Stop();
  NamespacedService service(redis.Url());
  ASSERT_TRUE(service.WaitUntilListening()) << "it serves while the link is missing";
  std::optional<RawResponse> refused = Register(service, "fay", "pw", "Fay");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "couldn't register user");
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(service.Process().WaitForErr("redis: linked to ", std::chrono::seconds(10)));
  // The same name as in the refused attempt: success shows that the refusal left no half-made
  // account behind.
  std::optional<RawResponse> made = Register(service, "fay", "pw", "Fay");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200);
  EXPECT_EQ(CountLines(service.Process().Err(), "redis: no link to "), 1)
      << "one line for the outage, not one per attempt: " << service.Process().Err();
}

// Unlike an unreachable server, a URL that cannot be used is not waited for: the process must exit
// with status 1 before it serves anything. It runs outside any namespace, so this test needs no
// root.
TEST(ClusterStart, AMalformedUrlEndsTheProcessWithOneLine) {
  // In order: a wrong scheme, no port, empty credentials, port 0, a port above 65535, no host, a
  // socket path that is not absolute, and a port with a letter in it.
  for (const char* url : {"http://127.0.0.1:6379", "redis://127.0.0.1", "redis://:@127.0.0.1:6379",
                          "redis://127.0.0.1:0", "redis://127.0.0.1:70000", "redis://:6379",
                          "unix://relative.sock", "redis://127.0.0.1:63x9"}) {
    testing_support::ServiceProcess process({PARLEY_BINARY_PATH},
                                            {std::string("PARLEY_REDIS_URL=") + url});
    EXPECT_EQ(process.WaitForExit(std::chrono::seconds(10)), 1) << url;
    // Counting newlines checks that the error is a single line; the next check makes sure it names
    // the variable to correct.
    EXPECT_EQ(CountLines(process.Err(), "\n"), 1) << url << ": " << process.Err();
    EXPECT_NE(process.Err().find("PARLEY_REDIS_URL"), std::string::npos) << process.Err();
    EXPECT_EQ(process.Out().find("Parley"), std::string::npos) << "nothing served: " << url;
  }
}

}  // namespace
