// Bodies that take long to decode do not hold up the other connections of their I/O thread: with
// one I/O thread, a request that needs no decoding is answered while two slow ones (a small gzip
// body that expands to 4 MiB of XML elements, which takes a good tenth of a second to read) are
// still being decoded. Only the order of the answers is checked, never a time.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/parley_server.hpp"
#include "support/raw_client.hpp"
#include "body/compress_fixtures.hpp"

namespace {

using testing_support::RawClient;

std::string SlowXmlRequest() {
  std::string xml = "<r>";
  while (xml.size() < 4 * 1024 * 1024 - 64) xml += "<a x=\"1\">t</a>";
  xml += "</r>";
  const std::string body = testing_support::Gzip(xml);
  return "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/xml\r\n"
         "Content-Encoding: gzip\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool HasBytes(const RawClient& client) {
  pollfd p{client.Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(SlowBody, ARequestThatNeedsNoDecodingIsAnsweredWhileSlowBodiesAreDecoded) {
  server::ServerOptions options;
  options.io_threads = 1;
  testing_support::ParleyServer server(options);
  const std::string slow = SlowXmlRequest();
  std::vector<std::unique_ptr<RawClient>> slow_clients;
  for (int i = 0; i < 2; ++i) {
    slow_clients.push_back(std::make_unique<RawClient>(server.Port(), std::chrono::seconds(30)));
    ASSERT_TRUE(slow_clients.back()->Send(slow));
  }
  // Time for the server to read them and begin decoding, a fraction of what decoding takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  RawClient quick(server.Port());
  ASSERT_TRUE(quick.Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = quick.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_FALSE(HasBytes(*slow_clients[0]) || HasBytes(*slow_clients[1]));
  // The slow ones get their usual answer all the same.
  for (auto& client : slow_clients) {
    auto slow_answer = client->ReadResponse();
    ASSERT_TRUE(slow_answer);
    EXPECT_EQ(slow_answer->status, 500);
    EXPECT_EQ(slow_answer->body, "couldn't log user in");
  }
}

}  // namespace
