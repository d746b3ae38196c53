/*
 * Checks the in-memory account store through its repository interface: registering, logging in,
 * and finding the account behind a session token. The fixture's helpers turn each coroutine into a
 * blocking call by running it on a private io_context, while the password hashing goes to a worker
 * pool. Tests for single rules go through these helpers, including the one that races threads
 * against each other. The last test drives several coroutines on one context itself, because it is
 * about what happens while the pool is blocked.
 */
#include "auth/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.hpp"
#include "auth/uuid.hpp"

namespace {

namespace asio = boost::asio;
using repository::LoginParams;
using repository::RegisterParams;
using repository::SessionToken;

constexpr char kRegisterFailed[] = "couldn't register user";
constexpr char kLoginFailed[] = "couldn't log user in";
constexpr char kNotLoggedIn[] = "you have to be logged in to do that";

// Runs one awaitable to its end on a fresh single-thread io_context.
template <typename T>
T RunSync(asio::awaitable<T> operation) {
  // While a job is on the worker pool, the pool's work guard keeps this context from running out
  // of work, so run() returns only after the operation has completed.
  asio::io_context io;
  // An optional, so that T needs no default constructor.
  std::optional<T> out;
  asio::co_spawn(io, std::move(operation), [&out](std::exception_ptr failure, T value) {
    // Thrown from the completion handler, the exception leaves io.run() on the calling thread, so
    // the dereference after it is reached only when a value was stored.
    if (failure) std::rethrow_exception(failure);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

// Gives each test a new, empty store, so tests may reuse names without meeting each other's
// accounts. The helpers block the calling thread until the store has answered.
class MemoryStoreTest : public testing::Test {
 protected:
  repository::RegisterResult Register(const RegisterParams& params) {
    return RunSync(store_->Register(ctx_, params));
  }
  repository::RegisterResult Register(std::string login_name, std::string password) {
    return Register(RegisterParams{"user " + login_name, "First", "Last", login_name,
                                   login_name + "@example.test", std::move(password)});
  }
  repository::LoginResult Login(std::string login_name, std::string password) {
    return RunSync(store_->Login(ctx_, LoginParams{std::move(login_name), std::move(password)}));
  }
  repository::UserResult Find(const SessionToken& token) {
    return RunSync(store_->GetUserByToken(ctx_, token));
  }
  // True when the login succeeds and its token finds the account.
  bool LogsIn(std::string login_name, std::string password) {
    // The name is passed as a copy because it is compared with the found record below; the
    // password is not needed again and is moved.
    repository::LoginResult login = Login(login_name, std::move(password));
    if (login.error) return false;
    repository::UserResult found = Find(login.token);
    return !found.error && found.user.LoginName == login_name;
  }

  // Declared before the store, and so destroyed after it: members go in reverse order, and the
  // store is built on this pool. The request and response stand before the context for the same
  // reason.
  work::WorkerPool pool_{2};
  std::unique_ptr<repository::AuthRepository> store_ = auth::NewMemoryStore(pool_);
  http::Request request_;
  http::Response response_;
  web::Ctx ctx_{request_, response_};
};

TEST_F(MemoryStoreTest, RegisteredAccountLogsInAndItsTokenFindsACopyOfTheRecord) {
  repository::RegisterResult created =
      Register(RegisterParams{"Ann A.", "Ann", "Arbor", "ann", "ann@example.test", "pw"});
  EXPECT_TRUE(created.created);
  EXPECT_FALSE(created.error);

  repository::LoginResult login = Login("ann", "pw");
  ASSERT_FALSE(login.error) << login.error.Text();
  EXPECT_NE(login.token, SessionToken{});
  // In the text form of a UUID, 8-4-4-4-12 digits with dashes, index 14 is the first digit of the
  // third group, which holds the version: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(auth::TokenText(login.token)[14], '1');

  repository::UserResult found = Find(login.token);
  ASSERT_FALSE(found.error);
  EXPECT_EQ(found.user.Username, "Ann A.");
  EXPECT_EQ(found.user.FirstName, "Ann");
  EXPECT_EQ(found.user.LastName, "Arbor");
  EXPECT_EQ(found.user.LoginName, "ann");
  EXPECT_EQ(found.user.EmailAddress, "ann@example.test");
  // A bcrypt hash is 60 characters: 7 of version and cost ("$2a$07$"), 22 of salt and 31 of
  // digest.
  EXPECT_EQ(found.user.Password.size(), 60u);
  EXPECT_EQ(found.user.Password.substr(0, 7), "$2a$07$");
  EXPECT_TRUE(auth::VerifyPassword("pw", found.user.Password));  // the hash, not the password
}

TEST_F(MemoryStoreTest, SecondRegistrationOfANameFailsAndKeepsTheFirstRecord) {
  // The two attempts differ in user name and password, so a second one that overwrote any part of
  // the record would show in the checks below.
  ASSERT_TRUE(Register(RegisterParams{"first", "", "", "bob", "", "one"}).created);
  repository::RegisterResult again = Register(RegisterParams{"second", "", "", "bob", "", "two"});
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.error, web::Error::Plain(kRegisterFailed));

  EXPECT_TRUE(LogsIn("bob", "one"));
  EXPECT_FALSE(LogsIn("bob", "two"));
  repository::LoginResult login = Login("bob", "one");
  EXPECT_EQ(Find(login.token).user.Username, "first");
}

TEST_F(MemoryStoreTest, NamesAreComparedByteForByte) {
  // The names differ only in case or in a space at either end, and one is empty; trimming or case
  // folding would make some of them collide and fail to register.
  const char* names[] = {"carol", "Carol", "CAROL", " carol", "carol ", ""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Register(name, std::string("pw of ") + name).created);
  }
  // A separate loop, so that every account exists before the first login is tried.
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(LogsIn(name, std::string("pw of ") + name));
    // Each of the other names must refuse carol's password. For "carol" itself the login succeeds,
    // and the second operand makes the whole condition false.
    EXPECT_FALSE(LogsIn(name, "pw of carol") && std::string(name) != "carol");
  }
}

TEST_F(MemoryStoreTest, EmptyNameAndEmptyPasswordAreAnAccountLikeAnyOther) {
  // Default parameters leave every field empty, the login name and password included.
  ASSERT_TRUE(Register(RegisterParams{}).created);
  EXPECT_TRUE(LogsIn("", ""));
  EXPECT_FALSE(LogsIn("", "x"));
}

TEST_F(MemoryStoreTest, PasswordLimitIs72Bytes) {
  std::string seventy_four;
  // Each pass adds one two-byte UTF-8 character: 37 characters, 74 bytes. A limit that counted
  // characters would accept this password.
  for (int i = 0; i < 37; ++i) seventy_four += "\xc3\xa9";
  EXPECT_TRUE(Register("seventy-two", std::string(72, 'x')).created);
  // One byte over the limit is refused, not cut down to the 72 bytes that the account above uses.
  repository::RegisterResult too_long = Register("seventy-three", std::string(73, 'x'));
  EXPECT_FALSE(too_long.created);
  EXPECT_EQ(too_long.error, web::Error::Plain(kRegisterFailed));
  EXPECT_EQ(Register("two-byte", seventy_four).error, web::Error::Plain(kRegisterFailed));
  // Refused registrations leave no account behind.
  EXPECT_EQ(Login("seventy-three", std::string(73, 'x')).error, web::Error::Plain(kLoginFailed));
  EXPECT_EQ(Login("two-byte", seventy_four).error, web::Error::Plain(kLoginFailed));
  // Only 72 bytes of a login password count.
  EXPECT_TRUE(LogsIn("seventy-two", std::string(72, 'x') + "and more"));
}

TEST_F(MemoryStoreTest, FailedLoginsAnswerTheZeroTokenAndOneText) {
  ASSERT_TRUE(Register("dave", "right").created);
  // A wrong password, an empty one, an unknown name and a name in another case must be
  // indistinguishable in the answer.
  for (auto [name, password] :
       {std::pair{"dave", "wrong"}, {"dave", ""}, {"nobody", "right"}, {"Dave", "right"}}) {
    SCOPED_TRACE(std::string(name) + "/" + password);
    repository::LoginResult login = Login(name, password);
    EXPECT_EQ(login.token, SessionToken{});
    EXPECT_EQ(login.error, web::Error::Plain(kLoginFailed));
  }
}

TEST_F(MemoryStoreTest, EveryLoginOpensAnotherSessionAndEarlierOnesStayValid) {
  ASSERT_TRUE(Register("erin", "pw").created);
  repository::LoginResult first = Login("erin", "pw");
  repository::LoginResult second = Login("erin", "pw");
  ASSERT_FALSE(first.error);
  ASSERT_FALSE(second.error);
  // Same account and same password, yet the tokens differ; both are looked up only after the
  // second login, so that login must not have replaced the first session.
  EXPECT_NE(first.token, second.token);
  EXPECT_EQ(Find(first.token).user.LoginName, "erin");
  EXPECT_EQ(Find(second.token).user.LoginName, "erin");
}

TEST_F(MemoryStoreTest, UnknownTokensFindNobody) {
  ASSERT_TRUE(Register("fay", "pw").created);
  repository::LoginResult login = Login("fay", "pw");
  SessionToken never_issued = login.token;
  // Flips the lowest bit of the last byte, giving a token one bit away from the only one this
  // store has issued.
  never_issued[15] ^= 1;
  for (const SessionToken& token : {SessionToken{}, never_issued}) {
    repository::UserResult found = Find(token);
    EXPECT_EQ(found.error, web::Error::Plain(kNotLoggedIn));
    EXPECT_TRUE(found.user.LoginName.empty() && found.user.Password.empty() &&
                found.user.Username.empty());
  }
}

// The look-up without waiting gives what GetUserByToken gives: the stored record itself for a
// session, null for a token that never was one.
TEST_F(MemoryStoreTest, TheImmediateLookUpAgreesWithGetUserByToken) {
  ASSERT_TRUE(Register("gil", "pw").created);
  repository::LoginResult login = Login("gil", "pw");
  ASSERT_FALSE(login.error);
  std::optional<const repository::User*> now = store_->FindUserNow(login.token);
  // The optional must be filled for known and unknown tokens alike; only the pointer inside tells
  // the two apart.
  ASSERT_TRUE(now.has_value());
  ASSERT_NE(*now, nullptr);
  EXPECT_EQ((*now)->LoginName, "gil");
  EXPECT_EQ((*now)->Password, Find(login.token).user.Password);
  // Compares pointers, not contents: a fresh copy for each call would fail here.
  EXPECT_EQ(store_->FindUserNow(login.token), now);  // the same record every time

  SessionToken never_issued = login.token;
  never_issued[15] ^= 1;
  now = store_->FindUserNow(never_issued);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, nullptr);
}

TEST_F(MemoryStoreTest, ConcurrentRegistrationsOfOneNameCreateExactlyOneAccount) {
  constexpr int kThreads = 12;
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::vector<std::string> winner(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread has its own io_context inside RunSync; the store and its pool are what they share.
    threads.emplace_back([&, t] {
      repository::RegisterResult result = Register(RegisterParams{
          "racer " + std::to_string(t), "", "", "gus", "", "pw" + std::to_string(t)});
      if (result.created) {
        ++created;
        winner[t] = "pw" + std::to_string(t);
      } else if (result.error == web::Error::Plain(kRegisterFailed)) {
        ++refused;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  int logged_in = 0;
  for (int t = 0; t < kThreads; ++t) logged_in += LogsIn("gus", "pw" + std::to_string(t));
  // Every thread used its own password, so exactly one working login shows that the record holds
  // one registration's password and no loser's password was accepted beside it.
  EXPECT_EQ(logged_in, 1);
}

// Hashing runs on the pool: while the pool is busy, the calling thread keeps serving, session
// lookups answer at once, and a login waits for its turn on the pool only.
TEST_F(MemoryStoreTest, HashingNeverHoldsUpTheCallerOrTheStore) {
  ASSERT_TRUE(Register("hal", "pw").created);
  SessionToken token = Login("hal", "pw").token;

  // With a single thread, one blocked job is enough to stop all hashing for the store built on
  // this pool.
  work::WorkerPool one_thread(1);
  std::unique_ptr<repository::AuthRepository> store = auth::NewMemoryStore(one_thread);
  // Account and session are made before the pool is blocked, since both calls need its thread.
  ASSERT_TRUE(RunSync(store->Register(ctx_, RegisterParams{"", "", "", "hal", "", "pw"})).created);
  SessionToken local_token = RunSync(store->Login(ctx_, LoginParams{"hal", "pw"})).token;

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::io_context io;  // one I/O thread: this one
  bool login_done = false;
  bool register_done = false;
  bool lookup_done = false;
  bool lookup_before_login = false;
  // Spawned first, so that its job takes the pool's only thread and the hashing jobs queue behind
  // it until the promise is fulfilled.
  asio::co_spawn(io, one_thread.Run([released] { released.wait(); }), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Lives in the coroutine's frame, so it stays valid while the login is suspended.
        const LoginParams params{"hal", "pw"};
        repository::LoginResult login = co_await store->Login(ctx_, params);
        EXPECT_FALSE(login.error);
        login_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const RegisterParams params{"", "", "", "ida", "", "pw"};
        repository::RegisterResult result = co_await store->Register(ctx_, params);
        EXPECT_TRUE(result.created);
        register_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // This must finish without the pool: the release comes only after it, so a look-up that
        // queued there would wait for itself and the test would hang.
        repository::UserResult found = co_await store->GetUserByToken(ctx_, local_token);
        EXPECT_FALSE(found.error);
        lookup_done = true;
        // Taken before the release, while neither hashing job can have run.
        lookup_before_login = !login_done && !register_done;
        release.set_value();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(login_done && register_done && lookup_done);
  EXPECT_TRUE(lookup_before_login);
  EXPECT_FALSE(Find(token).error);
}

}  // namespace
