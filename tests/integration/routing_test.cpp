// Routing answers as they go out on the wire.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "support/parley_server.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"

namespace {

namespace asio = boost::asio;
using testing_support::RawClient;
using testing_support::RawResponse;

TEST(Routing, InvalidMethodAndNotFoundKeepTheConnection) {
  // One connection carries all three requests of this test. A 400 that closed it would make the
  // later sends or reads fail, so those reads are the proof that the connection is kept.
  testing_support::ParleyServer parley;
  RawClient client(parley.Port());
  ASSERT_TRUE(client.Connected());

  ASSERT_TRUE(client.Send("get /api/web/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::optional<RawResponse> invalid = client.ReadResponse();
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 400);
  EXPECT_EQ(invalid->body, "Invalid http method");
  EXPECT_EQ(invalid->Header("Content-Type"), "text/plain; charset=utf-8");
  // No Connection header means the answer does not announce a close, even though the method was
  // refused.
  EXPECT_EQ(invalid->Header("Connection"), std::nullopt);

  // Both requests leave in one write, so the answers have to come back separately and in order.
  // The query is left out of the error text, and the angle brackets come back escaped.
  ASSERT_TRUE(
      client.Send("GET /Foo/<Bar>/?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  "HEAD /Foo/<Bar>/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::optional<RawResponse> missing = client.ReadResponse();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "Cannot GET /Foo/&lt;Bar&gt;/");
  std::optional<RawResponse> head = client.ReadResponse(/*no_body=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  // The length is that of the text a GET would carry, counted after escaping: 29 bytes here, with
  // each bracket taking four.
  EXPECT_EQ(head->Header("Content-Length"),
            std::to_string(std::string("Cannot HEAD /Foo/&lt;Bar&gt;/").size()));
}

TEST(Routing, PlainErrorWithEmptyTextIsAnEmptyTextAnswer) {
  web::App app;
  app.MakeGroup("").Get("/", {[](web::Ctx& ctx) -> asio::awaitable<web::Error> {
                          // The cookie set before the error survives, while the body is replaced
                          // by the error's empty text.
                          ctx.Response().cookies.push_back("a=b");
                          ctx.Response().body = "dropped";
                          co_return web::Error::Plain("");
                        }});
  testing_support::TestServer server(app.Handler());
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<RawResponse> answer = client.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(answer->Header("Content-Length"), "0");
  EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer->Header("Set-Cookie"), "a=b");
}

}  // namespace
