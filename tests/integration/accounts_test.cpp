// The account endpoints and the session gate over TCP, with the full route table.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/console.hpp"
#include "support/console_capture.hpp"
#include "support/parley_server.hpp"
#include "support/raw_client.hpp"

namespace {

using testing_support::ConsoleCapture;
using testing_support::RawClient;
using testing_support::RawResponse;

// An empty `content_type` leaves the header out altogether, which differs from sending it empty.
// Content-Length is taken from `body`, so the framing is right for whatever the caller passes,
// including an empty body.
std::string Post(std::string_view path, std::string_view content_type, std::string_view body) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!content_type.empty()) request += "Content-Type: " + std::string(content_type) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

// `cookie_lines` is either empty or made of whole header lines, each with its own CRLF, since the
// CRLF added here is the blank line that ends the head.
std::string GetUsername(std::string_view cookie_lines, std::string_view method = "GET") {
  return std::string(method) + " /api/auth/username HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(cookie_lines) + "\r\n";
}

// The gate's lines ("1" to "4") captured so far; the hub's "." marks that may share a line are
// dropped.
std::vector<std::string> GateLines(ConsoleCapture& capture) {
  std::vector<std::string> gate;
  for (std::string line : capture.Lines()) {
    // For a line of dots alone, find_first_not_of gives npos and the erase empties the line, which
    // the size check below then drops.
    line.erase(0, line.find_first_not_of('.'));
    if (line.size() == 1 && line[0] >= '1' && line[0] <= '4') gate.push_back(line);
  }
  return gate;
}

// Waits until `count` gate lines have been captured.
std::vector<std::string> WaitForGateLines(ConsoleCapture& capture, std::size_t count) {
  // Output may reach the capture a little after the client has its answer, so this flushes first
  // and then polls for up to five seconds. On a timeout it returns what is there, and the caller's
  // own check on the lines reports the shortfall.
  console::Flush();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (GateLines(capture).size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return GateLines(capture);
}

// Gives each test its own server, console capture and client. Requests go out one at a time
// through Exchange, which reads the answer before the next request is sent, so answers and gate
// lines can be matched to requests by order.
class AccountsTest : public testing::Test {
 protected:
  // Pass `no_body` for HEAD: the answer announces a Content-Length but no body bytes follow, so
  // the reader must not wait for them. A missing answer is recorded as a failure and replaced by
  // an empty response, which lets the caller's checks go on without a null test.
  RawResponse Exchange(const std::string& request, bool no_body = false) {
    EXPECT_TRUE(client_.Send(request));
    std::optional<RawResponse> response = client_.ReadResponse(no_body);
    EXPECT_TRUE(response.has_value());
    return response.value_or(RawResponse{});
  }
  // Registers and logs in; answers the token text of the cookie.
  std::string RegisterAndLogIn(std::string_view login_name, std::string_view username) {
    // The names are pasted into the JSON text without escaping, so they must hold no quotes,
    // backslashes or control characters.
    RawResponse registered =
        Exchange(Post("/api/auth/register", "application/json",
                      R"({"username":")" + std::string(username) + R"(","loginname":")" +
                          std::string(login_name) + R"(","password":"pw"})"));
    EXPECT_EQ(registered.status, 200) << registered.body;
    RawResponse login =
        Exchange(Post("/api/auth/login", "application/json",
                      R"({"loginname":")" + std::string(login_name) + R"(","password":"pw"})"));
    EXPECT_EQ(login.status, 200) << login.body;
    std::string cookie = login.Header("Set-Cookie").value_or("");
    // Skips the 14 characters of "session-token=" and takes the 36 of the token: 32 hex digits and
    // four hyphens. The cookie's attributes start after that.
    return cookie.substr(std::string("session-token=").size(), 36);
  }

  // Members are built in this order and destroyed in reverse. The capture is therefore in place
  // before the server starts and outlives it, and the client can ask a running server for its
  // port.
  ConsoleCapture capture_;
  testing_support::ParleyServer parley_;
  RawClient client_{parley_.Port()};
};

TEST_F(AccountsTest, RegisterLoginAndUsernameRoundTrip) {
  RawResponse registered = Exchange(
      Post("/api/auth/register", "application/json",
           R"({"username":"Ann A.","firstname":"Ann","lastname":"Arbor","loginname":"ann",)"
           R"("emailaddress":"ann@example.test","password":"secret"})"));
  EXPECT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body,
            "User registered successfully, please check your inbox & proceed to login.");
  EXPECT_EQ(registered.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(registered.CountHeader("Set-Cookie"), 0);

  // One request checks several freedoms at once: path letters in another case, a trailing slash, a
  // query string, a parameter on the content type and JSON keys in other letter cases.
  RawResponse login = Exchange(Post("/API/Auth/Login/?x=1", "application/json; charset=utf-8",
                                    R"({"LoginName":"ann","PASSWORD":"secret"})"));
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "Success!!!!!");
  ASSERT_EQ(login.CountHeader("Set-Cookie"), 1);
  const std::string cookie = *login.Header("Set-Cookie");
  // The 1 opening the third group and the 8, 9, a or b opening the fourth are the version and
  // variant digits of a time-based UUID.
  EXPECT_TRUE(std::regex_match(
      cookie, std::regex("session-token=[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                         "[0-9a-f]{12}; max-age=5; path=/; SameSite=Lax")))
      << cookie;
  const std::string token = cookie.substr(14, 36);

  RawResponse name = Exchange(GetUsername("Cookie: session-token=" + token + "\r\n"));
  EXPECT_EQ(name.status, 200);
  EXPECT_EQ(name.body, "Ann A.");  // the Username, not the login name
  EXPECT_EQ(name.Header("Content-Type"), "text/plain; charset=utf-8");

  RawResponse head = Exchange(GetUsername("Cookie: session-token=" + token + "\r\n", "HEAD"),
                              /*no_body=*/true);
  EXPECT_EQ(head.status, 200);
  // "Ann A." is six bytes: HEAD announces the length that GET would send.
  EXPECT_EQ(head.Header("Content-Length"), "6");
  // Two lines for four requests: registering and logging in print no gate line, the two username
  // requests print one each.
  EXPECT_EQ(WaitForGateLines(capture_, 2), (std::vector<std::string>{"4", "4"}));

  // A second login is a second session; the first stays valid.
  RawResponse again = Exchange(
      Post("/api/auth/login", "application/json", R"({"loginname":"ann","password":"secret"})"));
  ASSERT_EQ(again.status, 200);
  // Compares the tokens alone, as the rest of the cookie is the same for both logins.
  EXPECT_NE(again.Header("Set-Cookie")->substr(14, 36), token);
  EXPECT_EQ(Exchange(GetUsername("Cookie: session-token=" + token + "\r\n")).status, 200);
}

TEST_F(AccountsTest, GateAnswers401WithItsConsoleLine) {
  const std::string token = RegisterAndLogIn("bea", "Bea");
  std::string upper = token;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = token;
  std::erase(bare, '-');
  std::string never_issued = token;
  // Changes the last of the 36 characters to another hex digit, so the token stays well formed and
  // differs from the issued one.
  never_issued[35] = never_issued[35] == '0' ? '1' : '0';

  struct Row {
    const char* name;
    std::string cookie_lines;
    // The line tells how far the gate got: "1" for no session-token cookie or an empty one, "2"
    // for a value that does not read as a token, "3" for a well-formed token without a session,
    // "4" for a request let through.
    const char* line;
  };
  // The cookie's name is matched with its letter case, the token's digits are not. The first
  // session-token found decides even if a valid one follows, which is why those two rows end in
  // "2" and not "4".
  const Row rows[] = {
      {"no Cookie header", "", "1"},
      {"empty value", "Cookie: session-token=\r\n", "1"},
      {"name in another case", "Cookie: Session-Token=" + token + "\r\n", "1"},
      {"not a token", "Cookie: session-token=abc\r\n", "2"},
      {"first pair decides", "Cookie: session-token=abc; session-token=" + token + "\r\n", "2"},
      {"first line decides",
       "Cookie: a=b; session-token=x\r\nCookie: session-token=" + token + "\r\n", "2"},
      {"never issued", "Cookie: session-token=" + never_issued + "\r\n", "3"},
      {"all zero", "Cookie: session-token=00000000-0000-0000-0000-000000000000\r\n", "3"},
      {"canonical", "Cookie: session-token=" + token + "\r\n", "4"},
      {"upper case", "Cookie: session-token=" + upper + "\r\n", "4"},
      {"braces", "Cookie: session-token={" + token + "}\r\n", "4"},
      {"urn prefix", "Cookie: session-token=URN:UUID:" + token + "\r\n", "4"},
      {"32 digits", "Cookie: session-token=" + bare + "\r\n", "4"},
      {"quoted, among others", "Cookie: x=1; session-token=\"" + token + "\"; y=2\r\n", "4"},
  };
  std::size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawResponse answer = Exchange(GetUsername(row.cookie_lines));
    // Waiting for one more line than before ties the newest line to this row's request. The exact
    // count below also catches a request that prints two lines.
    std::vector<std::string> lines = WaitForGateLines(capture_, ++seen);
    ASSERT_EQ(lines.size(), seen);
    EXPECT_EQ(lines.back(), row.line);
    // Wrapped in std::string so that the text is compared and not the pointer.
    if (std::string(row.line) == "4") {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "Bea");
    } else {
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body, "Unauthorized");
      EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(AccountsTest, BodyFailuresReachTheClientAndStoreNothing) {
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // The refusals fall into two groups: 422 with a fixed text when no decoder is chosen for the
  // Content-Type, and 500 with the specific error once decoding or the account lookup has failed.
  // A space before the semicolon is enough to land in the first group.
  const Row rows[] = {
      {"login without Content-Type", Post("/api/auth/login", "", R"({"loginname":"cy"})"), 422,
       "Unprocessable Entity"},
      {"register without Content-Type",
       Post("/api/auth/register", "", R"({"loginname":"cy","password":"pw"})"), 422,
       "Unprocessable Entity"},
      {"space before the parameter",
       Post("/api/auth/register", "application/json ; charset=utf-8",
            R"({"loginname":"cy","password":"pw"})"),
       422, "Unprocessable Entity"},
      {"empty JSON body", Post("/api/auth/login", "application/json", ""), 500,
       "unexpected end of JSON input"},
      {"number as a login name",
       Post("/api/auth/register", "application/json", R"({"loginname":5,"password":"pw"})"), 500,
       "JSON value of \"loginname\" must be a string, not a number"},
      {"array body", Post("/api/auth/register", "application/json", "[]"), 500,
       "JSON body must be an object, not an array"},
      {"unknown account", Post("/api/auth/login", "application/json", R"({"loginname":"cy"})"), 500,
       "couldn't log user in"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawResponse answer = Exchange(row.request);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    // No failure may hand out a session.
    EXPECT_EQ(answer.CountHeader("Set-Cookie"), 0);
  }
  // None of the refused registrations created "cy": it can still be registered once.
  RawResponse first = Exchange(Post("/api/auth/register", "application/vnd.parley+json",
                                    R"({"loginname":"cy","password":"pw"})"));
  // The "+json" type was accepted, so a body is read as JSON by that suffix too.
  EXPECT_EQ(first.status, 200);
  RawResponse second = Exchange(
      Post("/api/auth/register", "application/json", R"({"loginname":"cy","password":"x"})"));
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, "couldn't register user");
  // Tries the password of the refused second registration. Its failure shows that the duplicate
  // did not overwrite the first account's password.
  RawResponse wrong =
      Exchange(Post("/api/auth/login", "application/json", R"({"loginname":"cy","password":"x"})"));
  EXPECT_EQ(wrong.status, 500);
  // The same text as for an unknown account, so the answer does not tell which of the two was
  // wrong.
  EXPECT_EQ(wrong.body, "couldn't log user in");
  EXPECT_EQ(wrong.CountHeader("Set-Cookie"), 0);
}

// A JSON null is accepted as a body that sets no field, so the account is stored with an empty
// login name, password and username.
TEST_F(AccountsTest, NullBodyRegistersTheEmptyAccount) {
  EXPECT_EQ(Exchange(Post("/api/auth/register", "application/json", "null")).status, 200);
  // An object without members leaves the same fields empty and so matches that account.
  RawResponse login = Exchange(Post("/api/auth/login", "application/json", "{}"));
  EXPECT_EQ(login.status, 200);
  const std::string token = login.Header("Set-Cookie").value_or("").substr(14, 36);
  RawResponse name = Exchange(GetUsername("Cookie: session-token=" + token + "\r\n"));
  EXPECT_EQ(name.status, 200);
  // An empty username is still a success: the status is 200 and the body has no bytes.
  EXPECT_EQ(name.body, "");
}

// A zero byte is a byte of the password like any other: the key is the password's bytes and one
// zero byte, of which the first 72 take part.
TEST_F(AccountsTest, PasswordsHoldingAZeroByteRegisterAndLogIn) {
  // With its zero byte this password fills the 72 bytes exactly. Appending another zero byte
  // changes nothing within them and still logs in, whereas "x" in that place alters byte 72 and is
  // refused.
  const std::string q71(71, 'q');
  auto body = [](std::string_view login_name, std::string_view password) {
    return R"({"loginname":")" + std::string(login_name) + R"(","password":")" +
           std::string(password) + R"("})";
  };
  struct Step {
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string registered =
      "User registered successfully, please check your inbox & proceed to login.";
  // The order matters: each login depends on the registration above it. "ab" failing shows that
  // the password is not cut at its zero byte, and "ce" for "cd" that the bytes after it count.
  const Step steps[] = {
      {"/api/auth/register", body("zero", R"(ab\u0000cd)"), 200, registered},
      {"/api/auth/login", body("zero", R"(ab\u0000cd)"), 200, "Success!!!!!"},
      {"/api/auth/login", body("zero", "ab"), 500, "couldn't log user in"},
      {"/api/auth/login", body("zero", R"(ab\u0000ce)"), 500, "couldn't log user in"},
      {"/api/auth/register", body("q71", q71), 200, registered},
      {"/api/auth/login", body("q71", q71 + R"(\u0000)"), 200, "Success!!!!!"},
      {"/api/auth/login", body("q71", q71 + "x"), 500, "couldn't log user in"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body);
    RawResponse answer = Exchange(Post(step.path, "application/json", step.body));
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.body, step.answer);
  }
}

}  // namespace
