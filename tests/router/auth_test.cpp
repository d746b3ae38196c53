// The account handlers driven without sockets, over a scripted store.
#include "router/auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace {

namespace asio = boost::asio;

// Answers what the test sets and counts the calls.
class ScriptedStore final : public repository::AuthRepository {
 public:
  // These results are handed out on every call until a test replaces them, so one store can serve
  // several exchanges.
  repository::RegisterResult register_result;
  repository::LoginResult login_result;
  // Shared by all three methods, so it shows whether the store was reached at all, not which
  // method was called.
  int calls = 0;
  // Kept as a member because the parameters arrive by reference and the test looks at them after
  // the handler has finished.
  repository::LoginParams last_login;

  asio::awaitable<repository::RegisterResult> Register(web::Ctx&,
                                                       const repository::RegisterParams&) override {
    // The body of an awaitable coroutine starts only when it is awaited, so a call counts once the
    // handler really waits for it.
    ++calls;
    co_return register_result;
  }
  asio::awaitable<repository::LoginResult> Login(web::Ctx&,
                                                 const repository::LoginParams& params) override {
    ++calls;
    last_login = params;
    co_return login_result;
  }
  asio::awaitable<repository::UserResult> GetUserByToken(web::Ctx&,
                                                         const repository::SessionToken&) override {
    ++calls;
    co_return repository::UserResult{};
  }
};

// Drives one handler to its end on a context of its own and returns the error it produced. The
// completion callback fills the optional during io.run(), so it may be dereferenced only after
// that returns. An exception thrown by the handler is rethrown from the callback, passes through
// io.run() and fails the test instead of being lost.
web::Error RunHandler(asio::awaitable<web::Error> handler) {
  asio::io_context io;
  std::optional<web::Error> out;
  asio::co_spawn(io, std::move(handler), [&out](std::exception_ptr failure, web::Error error) {
    if (failure) std::rethrow_exception(failure);
    out = std::move(error);
  });
  io.run();
  return std::move(*out);
}

// Owns the request and the response that a context is built on, so it must outlive that context.
// Tests read the response from here after the handler is done.
struct Exchange {
  http::Request request;
  http::Response response;
  explicit Exchange(std::string_view body, std::string_view content_type = "application/json") {
    request.method = "POST";
    // The same target serves the register tests too: handlers are called directly, so no route is
    // looked up.
    request.target = "/api/auth/login";
    request.body = body;
    // An empty content type stands for a request without the header, not for a header with an
    // empty value.
    if (!content_type.empty()) request.headers.push_back({"Content-Type", content_type});
  }
};

TEST(AuthRouter, LoginSetsExactlyTheSessionCookie) {
  ScriptedStore store;
  // The 16 bytes appear in the cookie as lower-case hex, in order, with dashes after bytes 4, 6, 8
  // and 10: 01 23 45 67 becomes "01234567".
  store.login_result.token = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x1c, 0xde,
                              0x8f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};
  router::AuthRouter handlers{store};
  Exchange exchange(R"({"loginname":"ann","password":"pw"})");
  web::Ctx ctx(exchange.request, exchange.response);
  EXPECT_FALSE(RunHandler(handlers.HandleLogin(ctx)));
  EXPECT_EQ(store.last_login.LoginName, "ann");
  EXPECT_EQ(store.last_login.Password, "pw");
  EXPECT_EQ(exchange.response.status, 200);
  EXPECT_EQ(exchange.response.body, "Success!!!!!");
  // Comparing the whole vector also fails on a second cookie or a changed attribute.
  EXPECT_EQ(exchange.response.cookies,
            std::vector<std::string>{"session-token=01234567-89ab-1cde-8f01-23456789abcd; "
                                     "max-age=5; path=/; SameSite=Lax"});
}

TEST(AuthRouter, FailuresAreReturnedAsTheyAreAndSetNoCookie) {
  ScriptedStore store;
  store.login_result.error = web::Error::Plain("couldn't log user in");
  router::AuthRouter handlers{store};
  {
    // The missing password does not stop decoding. The request reaches the store, and the store's
    // error comes back unchanged.
    Exchange exchange(R"({"loginname":"ann"})");
    web::Ctx ctx(exchange.request, exchange.response);
    EXPECT_EQ(RunHandler(handlers.HandleLogin(ctx)), web::Error::Plain("couldn't log user in"));
    EXPECT_TRUE(exchange.response.cookies.empty());
  }
  {
    // Without a content type the body is not decoded, and the answer is a 422 status error.
    Exchange exchange(R"({"loginname":"ann"})", "");
    web::Ctx ctx(exchange.request, exchange.response);
    EXPECT_EQ(RunHandler(handlers.HandleLogin(ctx)),
              web::Error::Status(422, "Unprocessable Entity"));
  }
  {
    // A second JSON value after the first makes decoding fail, though the first is well formed.
    // That error counts as 500 but is not a status error, unlike the 422 above.
    Exchange exchange(R"({"loginname":"ann"} {})");
    web::Ctx ctx(exchange.request, exchange.response);
    web::Error error = RunHandler(handlers.HandleRegister(ctx));
    EXPECT_EQ(error.Code(), 500);
    EXPECT_FALSE(error.IsStatus());
  }
  EXPECT_EQ(store.calls, 1);  // decoding failures never reach the store
}

TEST(AuthRouter, RegisterAnswersByTheStoresOutcome) {
  ScriptedStore store;
  router::AuthRouter handlers{store};
  // Texts only, the errors made in the loop: an array of aggregates that own strings, brace
  // initialised, gets a false -Wmaybe-uninitialized from GCC 12 on its destruction.
  struct Row {
    const char* name;
    bool created;
    const char* store_error;  // nullptr: none
    // Null and empty differ: the third row expects an error that is present but has no text.
    const char* error;        // the handler's answer; nullptr: none
    const char* body;
  };
  const Row rows[] = {
      {"created", true, nullptr, nullptr,
       "User registered successfully, please check your inbox & proceed to login."},
      {"refused", false, "couldn't register user", "couldn't register user", ""},
      {"neither created nor an error", false, nullptr, "", ""},
  };
  // The condition tests the pointer, not the length, so "" gives a plain error with empty text and
  // only nullptr gives no error.
  auto error_of = [](const char* text) { return text ? web::Error::Plain(text) : web::Error{}; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store.register_result = {row.created, error_of(row.store_error)};
    Exchange exchange(R"({"loginname":"ann","password":"pw"})");
    web::Ctx ctx(exchange.request, exchange.response);
    web::Error error = RunHandler(handlers.HandleRegister(ctx));
    EXPECT_EQ(error, error_of(row.error));
    EXPECT_TRUE(!error || error.Code() == 500);
    EXPECT_EQ(exchange.response.body, row.body);
  }
}

TEST(AuthRouter, GetNameWithoutTheGateAnswers401) {
  ScriptedStore store;
  router::AuthRouter handlers{store};
  http::Request request;
  request.method = "GET";
  http::Response response;
  web::Ctx ctx(request, response);
  // With no user stored in the context the handler writes the 401 itself and returns no error.
  EXPECT_FALSE(RunHandler(handlers.GetName(ctx)));
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "Unauthorized");

  // A fresh response keeps the 401 written above out of the second check.
  http::Response named;
  web::Ctx with_user(request, named);
  repository::User user;
  user.Username = "Ann A.";
  user.LoginName = "ann";
  // The handler looks the user up under this key, and it answers with Username rather than
  // LoginName.
  with_user.SetLocal("user", user);
  EXPECT_FALSE(RunHandler(handlers.GetName(with_user)));
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.body, "Ann A.");
}

}  // namespace
