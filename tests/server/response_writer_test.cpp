/*
 * Checks the bytes of response heads built from an http::Response and HeadOptions, with a fixed
 * date so that expected heads can be written as literals. The Head helper passes the writer a
 * string that already has content; tests that need another buffer or only some options call
 * WriteResponseHead themselves. No socket is involved, and only the over-limit answer brings its
 * body along.
 */
#include "server/response_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string Head(const http::Response& response, bool head_request = false, bool close = false,
                 bool keep_alive = false) {
  HeadOptions options;
  options.date = kDate;
  options.head_request = head_request;
  options.close = close;
  options.keep_alive = keep_alive;
  // The old text must be gone afterwards: a writer that appended would fail every comparison with
  // a whole head.
  std::string out = "old bytes";
  WriteResponseHead(response, options, out);
  return out;
}

TEST(ResponseWriter, TextBodyGetsTheDefaultType) {
  http::Response r;
  r.body = "hello";
  EXPECT_EQ(Head(r),
            "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n");
}

TEST(ResponseWriter, EmptyBodyHasNoTypeUnlessSet) {
  http::Response r;
  r.status = 404;
  EXPECT_EQ(Head(r),
            "HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 0\r\n\r\n");
  // A type that was set is written even for an empty body; only the default type depends on there
  // being a body.
  r.status = 500;
  r.content_type = "text/plain; charset=utf-8";
  EXPECT_EQ(Head(r),
            "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseWriter, HeadersInFixedOrderWithCanonicalNames) {
  http::Response r;
  // 299 has no reason phrase of its own, so the status line gets the fallback text.
  r.status = 299;
  r.content_type = "text/html";
  r.content_encoding = "gzip";
  r.body = "xyz";
  // Each part of a name between dashes gets one capital and the rest in lower case:
  // "sec-webSocket-accept" becomes "Sec-Websocket-Accept". Values stay as given.
  r.AddHeader("x-first", "1");
  r.AddHeader("ALLOW", "GET, HEAD");
  r.AddHeader("sec-webSocket-accept", "abc");
  r.cookies = {"a=1; Path=/", "b=2"};
  EXPECT_EQ(Head(r, false, true),
            "HTTP/1.1 299 Unknown Status Code\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/html\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n"
            "X-First: 1\r\nAllow: GET, HEAD\r\nSec-Websocket-Accept: abc\r\n"
            "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nConnection: close\r\n\r\n");
}

TEST(ResponseWriter, KeepAliveLineForOlderClients) {
  http::Response r;
  EXPECT_EQ(Head(r, false, false, true),
            "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n"
            "Connection: keep-alive\r\n\r\n");
}

TEST(ResponseWriter, ContentLengthWhenNoBodyFollows) {
  struct Row {
    const char* name;
    int status;
    bool head_request;
    std::string body;
    bool has_length;
    std::string length;
  };
  // An empty body gives "Content-Length: 0" for a plain 200, but no length line for HEAD, 204, 304
  // or 101. A HEAD or 304 answer whose body is known still tells its length.
  const Row rows[] = {
      {"HEAD carries the GET length", 200, true, "hello", true, "5"},
      {"HEAD of an empty body", 200, true, "", false, ""},
      {"204 empty", 204, false, "", false, ""},
      {"304 empty", 304, false, "", false, ""},
      {"304 with body", 304, false, "abc", true, "3"},
      {"101 empty", 101, false, "", false, ""},
      {"200 empty", 200, false, "", true, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::Response r;
    r.status = row.status;
    r.body = row.body;
    HeadOptions options;
    options.date = kDate;
    options.head_request = row.head_request;
    std::string out;
    WriteResponseHead(r, options, out);
    std::size_t at = out.find("Content-Length: ");
    EXPECT_EQ(at != std::string::npos, row.has_length) << out;
    if (row.has_length && at != std::string::npos) {
      // 16 is the size of "Content-Length: " and 2 that of the line end. For "5" this compares 19
      // bytes, so a value such as 50 would not pass.
      EXPECT_EQ(out.substr(at, 16 + row.length.size() + 2),
                "Content-Length: " + row.length + "\r\n");
    }
    // No body may follow a HEAD request or a status other than 200, so the 304 with "abc"
    // announces 3 bytes and sends none. The "200 empty" row passes here whatever BodyFollows says.
    EXPECT_FALSE(BodyFollows(r, options) && (row.head_request || row.status != 200));
  }
}

TEST(ResponseWriter, SwitchingProtocolsCarriesOnlyDateAndHandlerHeaders) {
  http::Response r;
  r.status = 101;
  r.AddHeader("Upgrade", "websocket");
  r.AddHeader("Connection", "Upgrade");
  r.AddHeader("Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(Head(r),
            "HTTP/1.1 101 Switching Protocols\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(ResponseWriter, FileBodyLengthAndNoLineBreaksFromHandlers) {
  http::Response r;
  // The fields are descriptor, offset, length and owner. The head takes 1234 from the length, as
  // r.body is empty.
  r.file = http::FileBody{3, 0, 1234, nullptr};
  r.content_type = "text/html";
  // CR and LF each become a space, hence the two after "a". The rest stays inside this value
  // instead of starting a header line.
  r.AddHeader("X-Evil", "a\r\nSet-Cookie: stolen=1");
  std::string head = Head(r);
  EXPECT_NE(head.find("Content-Length: 1234\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Evil: a  Set-Cookie: stolen=1\r\n"), std::string::npos);
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos);
}

TEST(ResponseWriter, OverLimitAnswerHasItsOwnForm) {
  std::string out;
  WriteOverLimitAnswer(kDate, out);
  EXPECT_EQ(out,
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/plain\r\n"
            "Content-Length: 73\r\n\r\n"
            "The connection cannot be served because Server.Concurrency limit exceeded");
}

TEST(ResponseWriter, ReusesItsBuffer) {
  http::Response r;
  r.body = "x";
  std::string out;
  // Reserving more than the head needs rules out growth, so a changed pointer could only mean that
  // the writer replaced the string's storage.
  out.reserve(1024);
  const char* storage = out.data();
  HeadOptions options;
  options.date = kDate;
  WriteResponseHead(r, options, out);
  WriteResponseHead(r, options, out);
  EXPECT_EQ(out.data(), storage);
}

}  // namespace
}  // namespace server
