// A peer that announces much and sends little (a Content-Length, a chunk size, a WebSocket frame
// length) holds memory for what it sent, not for what it announced: the service's resident
// memory, read from outside its process (see forked_service.hpp), grows by at most 16 KiB for
// each such connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fault/forked_service.hpp"
#include "support/raw_client.hpp"
#include "support/ws_client.hpp"

namespace {

using testing_support::RawClient;

TEST(AnnouncedMemory, APeerThatAnnouncesMuchAndSendsLittleCostsWhatItSent) {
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
    fault::ForkedService service;
    if (*service.Unavailable() != '\0') GTEST_SKIP() << service.Unavailable();
    ASSERT_NE(service.Port(), 0);
    std::vector<std::unique_ptr<RawClient>> raw;
    std::vector<std::unique_ptr<testing_support::WsClient>> ws;
    auto open = [&](int n) {
      for (int i = 0; i < n; ++i) {
        if (c.websocket) {
          ws.push_back(std::make_unique<testing_support::WsClient>(service.Port()));
          if (!ws.back()->Handshake() || !ws.back()->Send(c.prefix)) return false;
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
    if (!fault::kSanitized) {
      EXPECT_LE((after - before) / kConnections, kMaxKibEach)
          << "before " << before << " KiB, after " << after << " KiB";
    }
    // The service still answers.
    RawClient probe(service.Port());
    ASSERT_TRUE(probe.Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto answer = probe.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
  }
}

}  // namespace
