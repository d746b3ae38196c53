// What hostile requests cost the service in resident memory, read from outside the service's
// process (see service_process.hpp), bounded in count and time:
//   - a peer that announces much and sends little holds memory for what it sent, not for what it
//     announced (a Content-Length, a chunk size, a WebSocket frame length);
//   - an XML body of any shape is decoded in bounded memory;
//   - the memory a burst of large requests used goes back to the system once the burst is over.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault/service_process.hpp"
#include "fault/ws_client.hpp"
#include "support/raw_client.hpp"

namespace {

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

std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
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

TEST(Memory, APeerThatAnnouncesMuchAndSendsLittleCostsWhatItSent) {
  struct Case {
    const char* name;
    bool websocket;
    std::string prefix;  // sent whole; announces 4 MiB and carries a few bytes of it
  };
  const std::string frame_head = [] {
    // A masked text frame announcing 4 MiB in the 64-bit length form, then its mask and 3 bytes.
    std::string head = {'\x81', '\xff', 0, 0, 0, 0, 0, '\x40', 0, 0};
    return head + "mask" + "abc";
  }();
  const Case cases[] = {
      {"Content-Length", false,
       "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 4194304\r\n\r\n{\"lo"},
      {"chunked", false,
       "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3FFFFF\r\n{\"lo"},
      {"WebSocket frame", true, frame_head},
  };
  // Measured over a second batch of connections: the first batch meet every I/O thread, whose
  // buffers and arenas are not the connections' cost.
  constexpr int kConnections = 64;
  constexpr long kMaxKibEach = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault::ServiceProcess service;
    ASSERT_NE(service.Port(), 0);
    std::vector<std::unique_ptr<RawClient>> raw;
    std::vector<std::unique_ptr<fault::WsClient>> ws;
    auto open = [&](int n) {
      for (int i = 0; i < n; ++i) {
        if (c.websocket) {
          ws.push_back(std::make_unique<fault::WsClient>());
          if (!ws.back()->Connect(service.Port()) || !ws.back()->SendRaw(c.prefix)) return false;
        } else {
          raw.push_back(std::make_unique<RawClient>(service.Port()));
          if (!raw.back()->Send(c.prefix)) return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(open(kConnections));
    const long before = service.SettledResidentKib();
    ASSERT_TRUE(open(kConnections));
    const long after = service.SettledResidentKib();
    EXPECT_LE((after - before) / kConnections, kMaxKibEach)
        << "before " << before << " KiB, after " << after << " KiB";
    // The service still answers.
    RawClient probe(service.Port());
    ASSERT_TRUE(probe.Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto answer = probe.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
  }
}

TEST(Memory, AnXmlBodyOfAnyShapeIsDecodedInBoundedMemory) {
  fault::ServiceProcess service;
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
  EXPECT_LE((peak - before) / static_cast<long>(requests.size()), kMaxKibEach)
      << "before " << before << " KiB, peak " << peak << " KiB";
}

TEST(Memory, WhatABurstOfLargeRequestsUsedGoesBackToTheSystem) {
  fault::ServiceProcess service;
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
  for (int i = 0; i < 3; ++i) {
    burst.push_back(Post("/api/auth/login", "application/json", json));
    burst.push_back(
        Post("/api/auth/login", "application/json", bomb, "Content-Encoding: gzip\r\n"));
    burst.push_back(Post("/api/auth/login", "application/xml", xml));
    burst.push_back(Post("/api/auth/login", "multipart/form-data; boundary=B", multipart));
    burst.push_back(Post("/api/auth/login", "application/x-www-form-urlencoded", form));
  }
  const std::string text(1 << 20, 't');
  // One round of the same kinds, small, and a chat client: the process has then met every path
  // once (thread arenas, pools, the hub).
  std::vector<std::string> warm_up = {
      Post("/api/auth/login", "application/json", "{}"),
      Post("/api/auth/login", "application/json", Gzip("{}"), "Content-Encoding: gzip\r\n"),
      Post("/api/auth/login", "application/xml", "<r/>"),
      Post("/api/auth/login", "multipart/form-data; boundary=B", "--B--\r\n"),
      Post("/api/auth/login", "application/x-www-form-urlencoded", "a=b")};
  (void)SendAtOnce(service.Port(), warm_up);
  {
    fault::WsClient chat;
    ASSERT_TRUE(chat.Connect(service.Port()));
    ASSERT_TRUE(chat.SendText("hi"));
    ASSERT_TRUE(chat.ReadMessage());
  }
  const long before = service.SettledResidentKib();

  std::thread chat([&] {
    fault::WsClient a;
    fault::WsClient b;
    if (!a.Connect(service.Port()) || !b.Connect(service.Port())) return;
    for (int i = 0; i < 3; ++i) {
      if (!a.SendText(text) || !b.SendText(text)) return;
    }
    // Join notices and six texts each; the texts are what matters.
    for (fault::WsClient* client : {&a, &b}) {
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

  // Memory may go back a moment after the burst: waited for, within bounds.
  long after = service.SettledResidentKib();
  for (int i = 0; i < 30 && after > before + before / 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = service.ResidentKib();
  }
  EXPECT_LE(after, before + before / 5) << "before " << before << " KiB, after " << after
                                        << " KiB";
}

}  // namespace
