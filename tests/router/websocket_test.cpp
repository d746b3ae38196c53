// The chat page route and the upgrade gate in the service's route table, on the wire.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "body/compress_fixtures.hpp"
#include "support/parley_server.hpp"
#include "support/raw_client.hpp"

namespace {

using testing_support::RawClient;
using testing_support::RawResponse;

// Reads the page from the source tree in binary mode, so its size and bytes can be compared with
// what the server sends. A file that can't be opened gives an empty string, which the caller
// checks for first; otherwise an empty page could match an empty answer.
std::string PageOnDisk() {
  std::ifstream in(PARLEY_SOURCE_DIR "/src/router/home.html", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Gunzip(const std::string& data) {
  std::optional<std::string> text = testing_support::TryGunzip(data);
  // A broken stream is reported here, and the empty text then makes the caller's comparison fail
  // as well instead of ending the test.
  EXPECT_TRUE(text) << "not a whole gzip stream";
  return text.value_or("");
}

// Keeps the headers in the order received, so comparing the list catches an extra, missing,
// repeated or moved header.
std::vector<std::string> Names(const RawResponse& response) {
  std::vector<std::string> names;
  for (const auto& [name, value] : response.headers) names.push_back(name);
  return names;
}

TEST(ChatPageRoute, ServedOnOneConnectionInEveryForm) {
  const std::string page = PageOnDisk();
  ASSERT_FALSE(page.empty());
  testing_support::ParleyServer parley;
  // All requests below share this connection. A wrong length or stray body bytes in one answer
  // would therefore spoil the reading of the next.
  RawClient client(parley.Port());
  ASSERT_TRUE(client.Connected());

  ASSERT_TRUE(client.Send("GET /api/web/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::optional<RawResponse> plain = client.ReadResponse();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(Names(*plain), (std::vector<std::string>{"Date", "Content-Type", "Content-Length",
                                                     "Accept-Ranges", "Last-Modified"}));
  EXPECT_EQ(plain->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(plain->body, page);

  // HEAD of /api/web: the same length, no body (the next answer on the connection reads clean).
  ASSERT_TRUE(client.Send("HEAD /api/web HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::optional<RawResponse> head = client.ReadResponse(/*no_body=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(page.size()));

  // The client offers two encodings and gets gzip. The page must unpack to the same bytes and keep
  // the same Last-Modified as the plain form.
  ASSERT_TRUE(client.Send("GET /api/web HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n\r\n"));
  const std::optional<RawResponse> gzip = client.ReadResponse();
  ASSERT_TRUE(gzip);
  EXPECT_EQ(gzip->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gzip->Header("Last-Modified"), plain->Header("Last-Modified"));
  EXPECT_EQ(Gunzip(gzip->body), page);

  // The date goes back just as the server sent it, so the page counts as unchanged. The 304 then
  // drops the headers that describe the body and keeps only Date.
  ASSERT_TRUE(client.Send("GET /api/web/ HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " +
                          plain->Header("Last-Modified").value_or("") + "\r\n\r\n"));
  const std::optional<RawResponse> unchanged = client.ReadResponse();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(Names(*unchanged), (std::vector<std::string>{"Date"}));

  // Both ends of a byte range are included, so 0-8 is nine bytes, hence the substr length of 9.
  ASSERT_TRUE(client.Send("GET /api/web/ HTTP/1.1\r\nHost: x\r\nRange: bytes=0-8\r\n\r\n"));
  const std::optional<RawResponse> range = client.ReadResponse();
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->Header("Content-Range"), "bytes 0-8/" + std::to_string(page.size()));
  EXPECT_EQ(range->body, page.substr(0, 9));

  // Each range would fit the page, but asking for two at once is refused. The reason phrase and
  // the body text are worded differently, so they are checked separately.
  ASSERT_TRUE(client.Send("GET /api/web/ HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,5-6\r\n\r\n"));
  const std::optional<RawResponse> refused = client.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 416);
  EXPECT_EQ(refused->reason, "Requested Range Not Satisfiable");
  EXPECT_EQ(Names(*refused), (std::vector<std::string>{"Date", "Content-Type", "Content-Length"}));
  EXPECT_EQ(refused->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->body, "Range Not Satisfiable");
}

TEST(UpgradeGateRoute, StandsBetweenThePageAndTheEndpoint) {
  testing_support::ParleyServer parley;
  // Each line ends in CRLF, so the loop can add the Host header and the empty line after it.
  const std::string upgrade =
      "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Row {
    const char* name;
    std::string request;
    int status;
    // Left empty for the 405 and 101 rows, where only the status and, for 405, the Allow header
    // are compared.
    std::string body;  // checked when not empty
  };
  // The order of the routes shows in the answers. An unknown path without an upgrade gets 426,
  // because the gate answers before the 404 is reached; with the upgrade headers the same path
  // passes the gate and gets 404. PUT to the page gets 405 in spite of its upgrade headers.
  const Row rows[] = {
      {"no upgrade on a POST-only path", "GET /api/auth/login HTTP/1.1\r\n", 426,
       "Upgrade Required"},
      {"no upgrade on an unknown path", "GET /api/nothing HTTP/1.1\r\n", 426, "Upgrade Required"},
      {"endpoint without Upgrade header",
       "GET /api/web/ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n", 426, "Upgrade Required"},
      {"upgrade to an unknown path", "GET /api/nothing HTTP/1.1\r\n" + upgrade, 404,
       "Cannot GET /api/nothing"},
      {"upgrade sent with PUT to the page", "PUT /api/web/ HTTP/1.1\r\n" + upgrade, 405, ""},
      {"the endpoint", "GET /api/web/ws HTTP/1.1\r\n" + upgrade, 101, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has its own connection, since a 101 answer takes the connection out of ordinary
    // HTTP.
    RawClient client(parley.Port());
    ASSERT_TRUE(client.Send(row.request + "Host: x\r\n\r\n"));
    const std::optional<RawResponse> answer = client.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status);
    if (!row.body.empty()) {
      EXPECT_EQ(answer->body, row.body);
    }
    if (row.status == 405) {
      EXPECT_EQ(answer->Header("Allow"), "GET, HEAD");
    }
  }
}

}  // namespace
