// What large hostile requests cost the service in resident memory, read from outside the
// service's process (see forked_service.hpp), bounded in count and time:
//   - an XML body of any shape is decoded in bounded memory;
//   - the memory a burst of large requests used goes back to the system once the burst is over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "body/compress_fixtures.hpp"
#include "fault/forked_service.hpp"
#include "support/raw_client.hpp"
#include "support/ws_client.hpp"

namespace {

using testing_support::Gzip;
using testing_support::RawClient;

constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

std::string Post(std::string_view path, std::string_view type, std::string_view body,
                 std::string_view extra_headers = "") {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "Content-Type: " + std::string(type) + "\r\n";
  request += extra_headers;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

// `unit` repeated to about `size` bytes.
std::string Repeat(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

// Sends each request on a connection of its own, all at once, and returns the answers' statuses
// and bodies (status 0: no answer).
std::vector<testing_support::RawResponse> SendAtOnce(std::uint16_t port,
                                                     const std::vector<std::string>& requests) {
  std::vector<testing_support::RawResponse> answers(requests.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      RawClient client(port, std::chrono::seconds(30));
      if (!client.Send(requests[i])) return;
      if (auto answer = client.ReadResponse()) answers[i] = std::move(*answer);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return answers;
}

TEST(Memory, AnXmlBodyOfAnyShapeIsDecodedInBoundedMemory) {
  fault::ForkedService service;
  if (*service.Unavailable() != '\0') GTEST_SKIP() << service.Unavailable();
  ASSERT_NE(service.Port(), 0);
  // Eight 4 MiB bodies of unclosed elements at once: deep nesting that the parser would have to
  // remember level by level.
  const std::string body = Repeat("<a>", kBodyLimit);
  const std::vector<std::string> requests(8, Post("/api/auth/login", "application/xml", body));
  (void)SendAtOnce(service.Port(), {Post("/api/auth/login", "application/xml", "<a>")});
  const long before = service.SettledResidentKib();
  service.ResetPeak();
  const std::vector<testing_support::RawResponse> answers = SendAtOnce(service.Port(), requests);
  const long peak = service.PeakKib();
  for (const testing_support::RawResponse& answer : answers) {
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.body.starts_with("failed to unmarshal: syntax error on line 1, column "))
        << answer.body.substr(0, 200);
  }
  // Each request holds its 4 MiB body and what decoding it costs.
  constexpr long kMaxKibEach = 16 * 1024;
  if (fault::kSanitized) return;
  EXPECT_LE((peak - before) / static_cast<long>(requests.size()), kMaxKibEach)
      << "before " << before << " KiB, peak " << peak << " KiB";
}

TEST(Memory, WhatABurstOfLargeRequestsUsedGoesBackToTheSystem) {
  fault::ForkedService service;
  if (*service.Unavailable() != '\0') GTEST_SKIP() << service.Unavailable();
  ASSERT_NE(service.Port(), 0);
  const std::string json = "{\"loginname\":\"" + std::string(kBodyLimit - 64, 'n') + "\"}";
  const std::string bomb = Gzip(json);
  const std::string xml = "<r>" + Repeat("<LoginName>x</LoginName>", kBodyLimit - 64) + "</r>";
  const std::string multipart =
      Repeat("--B\r\nContent-Disposition: form-data; name=\"loginname\"\r\n\r\nx\r\n",
             kBodyLimit - 64) +
      "--B--\r\n";
  const std::string form = Repeat("loginname=%41%42&", kBodyLimit);
  std::vector<std::string> burst;
  // One round under a sanitizer, where decoding is many times slower and only the answers count.
  for (int i = 0; i < (fault::kSanitized ? 1 : 3); ++i) {
    burst.push_back(Post("/api/auth/login", "application/json", json));
    burst.push_back(
        Post("/api/auth/login", "application/json", bomb, "Content-Encoding: gzip\r\n"));
    burst.push_back(Post("/api/auth/login", "application/xml", xml));
    burst.push_back(Post("/api/auth/login", "multipart/form-data; boundary=B", multipart));
    burst.push_back(Post("/api/auth/login", "application/x-www-form-urlencoded", form));
  }
  const std::string text(1 << 20, 't');
  // Rounds of the same kinds, 20 KiB each (decoded off the I/O threads), on many connections at
  // once, and a chat client: the process has then met every path on most of its threads, whose
  // arenas and stacks are its own, not what the burst leaves behind.
  const std::string small_json = "{\"loginname\":\"" + std::string(20'000, 'n') + "\"}";
  std::vector<std::string> warm_up;
  for (int i = 0; i < 8; ++i) {
    warm_up.push_back(Post("/api/auth/login", "application/json", small_json));
    warm_up.push_back(Post("/api/auth/login", "application/json", Gzip(small_json),
                           "Content-Encoding: gzip\r\n"));
    warm_up.push_back(Post("/api/auth/login", "application/xml",
                           "<r>" + Repeat("<LoginName>x</LoginName>", 20'000) + "</r>"));
    warm_up.push_back(Post(
        "/api/auth/login", "multipart/form-data; boundary=B",
        Repeat("--B\r\nContent-Disposition: form-data; name=\"loginname\"\r\n\r\nx\r\n", 20'000) +
            "--B--\r\n"));
    warm_up.push_back(Post("/api/auth/login", "application/x-www-form-urlencoded",
                           Repeat("loginname=%41%42&", 20'000)));
  }
  for (int round = 0; round < 2; ++round) (void)SendAtOnce(service.Port(), warm_up);
  {
    testing_support::WsClient chat(service.Port());
    ASSERT_TRUE(chat.Join());
    ASSERT_TRUE(chat.SendText("hi"));
    ASSERT_TRUE(chat.ReadMessage());
  }
  const long before = service.SettledResidentKib();

  std::thread chat([&] {
    testing_support::WsClient a(service.Port());
    testing_support::WsClient b(service.Port());
    if (!a.Join() || !b.Join()) return;
    for (int i = 0; i < 3; ++i) {
      if (!a.SendText(text) || !b.SendText(text)) return;
    }
    // Join notices and six texts each; the texts are what matters.
    for (testing_support::WsClient* client : {&a, &b}) {
      int texts = 0;
      while (texts < 6) {
        auto message = client->ReadMessage();
        if (!message) return;
        texts += message->payload.size() == text.size();
      }
    }
  });
  const std::vector<testing_support::RawResponse> answers = SendAtOnce(service.Port(), burst);
  chat.join();
  for (const testing_support::RawResponse& answer : answers) EXPECT_EQ(answer.status, 500);

  if (fault::kSanitized) return;
  // Memory may go back a moment after the burst: waited for, within bounds. The trimming thread
  // runs at idle priority, so on a machine whose cores are all busy it may take many seconds.
  long after = service.SettledResidentKib();
  for (int i = 0; i < 150 && after > before + before / 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = service.ResidentKib();
  }
  EXPECT_LE(after, before + before / 5) << "before " << before << " KiB, after " << after
                                        << " KiB";
}

}  // namespace
