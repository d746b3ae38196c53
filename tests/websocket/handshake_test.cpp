/*
 * Checks the server side of the WebSocket opening handshake, from the key hash up to the whole
 * answer. The hash and the token-list reader are tested alone. The handshake tests then start from
 * one good request, alter it by header name and pass it to AnswerHandshake through Run. On success
 * the returned error tests false and the response holds the 101 answer; a refusal shows in the
 * error and leaves the response as it was.
 */
#include "websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace websocket {
namespace {

TEST(AcceptKey, MatchesTheRfc6455Example) {
  // RFC 6455 1.3.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HeaderHasToken, ReadsTheListFromTheStart) {
  struct Row {
    const char* value;
    bool holds;
  };
  // An element that is not a plain token hides what follows it: "keep-alive,, Upgrade" does not
  // match, while "Upgrade," does because the match comes before the empty element.
  const Row rows[] = {
      {"Upgrade", true},
      {"upgrade", true},
      {"  UPGRADE\t", true},
      {"keep-alive, Upgrade", true},
      {"keep-alive ,Upgrade", true},
      {"a,b,upgrade", true},
      {"", false},
      {"Upgrades", false},
      {", Upgrade", false},
      {"keep-alive,, Upgrade", false},
      {"Upgrade; x", false},
      {"foo bar, Upgrade", false},
      {"keep-alive", false},
      {"Upgrade,", true},
      {"x/y, Upgrade", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(HeaderHasToken(row.value, "Upgrade"), row.holds) << '"' << row.value << '"';
  }
}

// The members are public because the row lambdas change the request through a Handshake reference,
// which protected access would not allow from a test body.
class Handshake : public ::testing::Test {
 public:
  // A good upgrade request; rows change one thing.
  std::vector<std::pair<std::string, std::string>> headers_ = {
      {"Host", "127.0.0.1"},
      {"Connection", "keep-alive, Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
  };
  std::string method_ = "GET";

  web::Error Run(http::Response& response) {
    http::Request request;
    request.method = method_;
    request.target = "/api/web/ws";
    request.version = "HTTP/1.1";
    for (const auto& [name, value] : headers_) request.headers.push_back({name, value});
    return AnswerHandshake(request, response);
  }
  // Replaces the first header of that exact spelling in place, or appends one. A name in other
  // case counts as a different header here and would be added as a second one.
  void Set(const std::string& name, std::string value) {
    for (auto& header : headers_) {
      if (header.first == name) {
        header.second = std::move(value);
        return;
      }
    }
    headers_.emplace_back(name, std::move(value));
  }
  void Remove(const std::string& name) {
    std::erase_if(headers_, [&](const auto& header) { return header.first == name; });
  }
};

TEST_F(Handshake, AnswersWith101AndTheAcceptKey) {
  Set("Origin", "http://elsewhere.example");
  Set("Sec-WebSocket-Protocol", "chat");
  Set("Sec-WebSocket-Extensions", "permessage-deflate");
  http::Response response;
  EXPECT_FALSE(Run(response));
  EXPECT_EQ(response.status, 101);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Comparing the whole list also proves that the offered protocol and extension go unanswered,
  // and it fixes the order of the headers.
  EXPECT_EQ(response.headers, (Headers{{"Upgrade", "websocket"},
                                       {"Connection", "Upgrade"},
                                       {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}));
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.content_type);
}

TEST_F(Handshake, RefusesWith426AtTheFirstFailedCheck) {
  struct Row {
    const char* name;
    std::function<void(Handshake&)> change;
  };
  const std::vector<Row> rows = {
      {"HEAD", [](Handshake& h) { h.method_ = "HEAD"; }},
      {"lower-case get", [](Handshake& h) { h.method_ = "get"; }},
      {"no Connection", [](Handshake& h) { h.Remove("Connection"); }},
      {"Connection close", [](Handshake& h) { h.Set("Connection", "close"); }},
      {"no Upgrade", [](Handshake& h) { h.Remove("Upgrade"); }},
      {"Upgrade h2c", [](Handshake& h) { h.Set("Upgrade", "h2c"); }},
      {"no version", [](Handshake& h) { h.Remove("Sec-WebSocket-Version"); }},
      {"version 8", [](Handshake& h) { h.Set("Sec-WebSocket-Version", "8"); }},
      {"version list broken", [](Handshake& h) { h.Set("Sec-WebSocket-Version", "8 13"); }},
      {"no key", [](Handshake& h) { h.Remove("Sec-WebSocket-Key"); }},
      {"empty key", [](Handshake& h) { h.Set("Sec-WebSocket-Key", ""); }},
      {"second key only counts first",
       [](Handshake& h) {
         // The good key goes first, so that the empty one stands ahead of the new good one. A
         // refusal then shows that names match in any case and that a later header does not make
         // up for the first.
         h.Remove("Sec-WebSocket-Key");
         h.headers_.emplace_back("sec-websocket-key", "");
         h.headers_.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
       }},
      {"second version only counts first",
       [](Handshake& h) {
         h.Remove("Sec-WebSocket-Version");
         h.headers_.emplace_back("SEC-WEBSOCKET-VERSION", "12");
         h.headers_.emplace_back("Sec-WebSocket-Version", "13");
       }},
  };
  // The rows share one fixture object, so each must start again from the unchanged headers and
  // method.
  const auto good = headers_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    headers_ = good;
    method_ = "GET";
    row.change(*this);
    http::Response response;
    web::Error error = Run(response);
    EXPECT_TRUE(error.IsStatus());
    EXPECT_EQ(error.Code(), 426);
    EXPECT_EQ(error.Text(), "Upgrade Required");
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(response.status, 200);
  }
}

TEST_F(Handshake, AcceptsAnyKeyTextAndTokenListsInAnyCase) {
  Set("Connection", "Keep-Alive,UPGRADE");
  Set("Upgrade", "WebSocket");
  Set("Sec-WebSocket-Version", " 13 ");
  Set("Sec-WebSocket-Key", "not base64 at all");
  http::Response response;
  EXPECT_FALSE(Run(response));
  EXPECT_EQ(response.status, 101);
  // back() relies on the accept header being the last one. The key is hashed as plain text,
  // without a check that it is base64.
  EXPECT_EQ(response.headers.back().second, AcceptKey("not base64 at all"));
}

}  // namespace
}  // namespace websocket
