// The chat relay over TCP: the real route table, the process hub, raw WebSocket frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console_capture.hpp"
#include "support/parley_server.hpp"
#include "support/ws_client.hpp"

namespace {

using testing_support::ClientFrame;
using testing_support::CloseBody;
using testing_support::ConsoleCapture;
using testing_support::kWebSocketAccept;
using testing_support::ParleyServer;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::ServerFrame;
using testing_support::UpgradeRequest;
using testing_support::WsClient;

// Fixture giving each test its own console capture and its own server. Line counts therefore start
// from zero in every test, but they add up over all the connections one test opens.
class Relay : public ::testing::Test {
 protected:
  // Waits until the handlers of `n` connections have ended and the hub has let go of them.
  void ExpectUnregistered(int n) {
    // `n` is the total for the whole test, not the number since the last call, so tests that open
    // connections in a loop pass a running counter. Waiting here also makes sure a handler's
    // earlier console lines belong to this test and not to the next.
    EXPECT_TRUE(console_.WaitForLine("Unregistered Connection", std::chrono::seconds(5), n))
        << console_.Text();
  }

  // Declared before the server, so the capture is in place when the server starts and is destroyed
  // only after the server has gone.
  ConsoleCapture console_;
  ParleyServer server_;
};

TEST_F(Relay, RelaysHelloBackWithTheConsoleLinesInOrder) {
  WsClient client(server_.Port());
  std::optional<RawResponse> answer = client.Upgrade();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101);
  EXPECT_EQ(answer->reason, "Switching Protocols");
  // Exactly these headers, in this order, with the canonical name form.
  ASSERT_EQ(answer->headers.size(), 4u) << answer->raw;
  EXPECT_EQ(answer->headers[0].first, "Date");
  EXPECT_EQ(answer->headers[1], (std::pair<std::string, std::string>{"Upgrade", "websocket"}));
  EXPECT_EQ(answer->headers[2], (std::pair<std::string, std::string>{"Connection", "Upgrade"}));
  EXPECT_EQ(answer->headers[3], (std::pair<std::string, std::string>{
                                    "Sec-Websocket-Accept", std::string(kWebSocketAccept)}));
  EXPECT_TRUE(answer->body.empty());

  // A newcomer receives its own join notice, so this must be read before the echo of "hello" can
  // be.
  EXPECT_EQ(client.ReadText(), "New User joined the chat");
  ASSERT_TRUE(client.SendText("hello"));
  EXPECT_EQ(client.ReadText(), "hello");
  // Console output is captured asynchronously, so wait for the handler's closing line before
  // looking up positions.
  ASSERT_TRUE(console_.WaitForLine("Messgae BCd hello"));

  int two = console_.IndexOf("2");
  int twelve = console_.IndexOf("12");
  int join = console_.IndexOf("ASFASDFASDFASDf");
  int notice = console_.IndexOf("Recieved BC request: New User joined the chat");
  int registered = console_.IndexOf("Connection registered");
  int message = console_.IndexOf("Messgae hello");
  int relayed = console_.IndexOf("Recieved BC request: hello");
  int done = console_.IndexOf("Messgae BCd hello");
  // Anchoring the chain at 0 forces every later index in it to be non-negative too, so an absent
  // line cannot pass as an early one. `relayed` and `done` are each compared with `message` but
  // not with each other: their mutual order is left open.
  EXPECT_LE(0, two);
  EXPECT_LT(two, twelve);
  EXPECT_LT(join, notice);
  EXPECT_LT(notice, registered);
  EXPECT_LT(twelve, message);
  EXPECT_LT(message, done);
  EXPECT_LT(message, relayed);
  EXPECT_GE(join, 0);
  EXPECT_GE(relayed, 0);

  client.Raw().Close();
  ExpectUnregistered(1);
}

TEST_F(Relay, EveryClientGetsEachTextOnceAndNewcomersAreAnnounced) {
  WsClient a(server_.Port()), b(server_.Port());
  // The order of the two joins matters: `a` is already a member when `b` registers, so `a` gets a
  // second notice, which has to be read off before the texts below.
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(b.Join());
  EXPECT_EQ(a.ReadText(), "New User joined the chat");  // b's notice
  ASSERT_TRUE(b.SendText(""));
  EXPECT_EQ(a.ReadText(), "");
  EXPECT_EQ(b.ReadText(), "");
  // These bytes are not valid UTF-8. A text message is relayed byte for byte, whereas the reason
  // in a close frame is checked for UTF-8.
  ASSERT_TRUE(a.SendText("\xff\xfe raw bytes"));
  EXPECT_EQ(a.ReadText(), "\xff\xfe raw bytes");
  EXPECT_EQ(b.ReadText(), "\xff\xfe raw bytes");
  EXPECT_TRUE(console_.WaitForLine("Messgae "));  // the empty text: one space, nothing behind
  EXPECT_TRUE(console_.WaitForLine("Recieved BC request: "));

  // A 70000-byte text goes out as one frame in the 64-bit length form.
  const std::string big(70000, 'z');
  // 70000 exceeds 65535, the most the 16-bit length form can carry.
  ASSERT_TRUE(a.SendText(big));
  EXPECT_EQ(a.ReadText(), big);
  EXPECT_EQ(b.ReadText(), big);
  a.Raw().Close();
  b.Raw().Close();
  ExpectUnregistered(2);
}

TEST_F(Relay, BinaryIsNotRelayed) {
  WsClient client(server_.Port());
  ASSERT_TRUE(client.Join());
  ASSERT_TRUE(client.Send(ClientFrame("\x01\x02", {.opcode = 2})));
  // The text serves as a marker: had the binary message been relayed, it would be read ahead of
  // "after". This shows that nothing came without waiting for a timeout.
  ASSERT_TRUE(client.SendText("after"));
  EXPECT_EQ(client.ReadText(), "after");  // nothing came for the binary message
  EXPECT_TRUE(console_.WaitForLine("Websocket message received of type:  2"));
  client.Raw().Close();
  ExpectUnregistered(1);
}

TEST_F(Relay, FragmentsAreJoinedAndAPingBetweenThemIsAnsweredFirst) {
  WsClient client(server_.Port());
  ASSERT_TRUE(client.Join());
  // The first frame opens a text message without finishing it. Control frames may come between
  // fragments, so the ping has to be answered without disturbing the half-collected "hel".
  ASSERT_TRUE(client.Send(ClientFrame("hel", {.fin = false}) + ClientFrame("x", {.opcode = 9})));
  std::optional<ServerFrame> pong = client.Read();
  ASSERT_TRUE(pong);
  // 0x8a is the FIN bit 0x80 plus opcode 10, a pong; it must carry the ping's payload back.
  EXPECT_EQ(pong->first_byte, 0x8a);
  EXPECT_EQ(pong->payload, "x");
  // Opcode 0 continues the open message, and with FIN set it completes it: "hel" + "lo" is relayed
  // as one text.
  ASSERT_TRUE(client.Send(ClientFrame("lo", {.opcode = 0})));
  EXPECT_EQ(client.ReadText(), "hello");
  // A pong from the client is ignored.
  ASSERT_TRUE(client.Send(ClientFrame("p", {.opcode = 10}) + ClientFrame("next")));
  EXPECT_EQ(client.ReadText(), "next");
  client.Raw().Close();
  ExpectUnregistered(1);
}

TEST_F(Relay, CloseFramesAreAnsweredWithTheSameCodeAndNarrated) {
  struct Row {
    const char* name;
    std::string payload;     // the client's close payload
    std::string answer;      // the server's close payload
    const char* read_error;  // the "Read error: " line, or nullptr for none
  };
  // Accepted codes are echoed without the client's reason; an empty payload gets an empty answer
  // and is narrated as 1005. Codes 1004, 1005, 1006 and 1015 must not appear in a close frame, so
  // they are answered with 1002 and an explanation. "\xc3" begins a two-byte UTF-8 sequence that
  // never ends, which makes that reason invalid.
  const std::vector<Row> rows = {
      {"normal", CloseBody(1000), CloseBody(1000), "Read error:  websocket: close 1000 (normal)"},
      {"going away", CloseBody(1001, "tab closed"), CloseBody(1001), nullptr},
      {"4000 bye", CloseBody(4000, "bye"), CloseBody(4000),
       "Read error:  websocket: close 4000: bye"},
      {"empty", "", "", "Read error:  websocket: close 1005 (no status)"},
      {"1004", CloseBody(1004), CloseBody(1002, "bad close code 1004"), nullptr},
      {"1005", CloseBody(1005), CloseBody(1002, "bad close code 1005"), nullptr},
      {"1006", CloseBody(1006), CloseBody(1002, "bad close code 1006"), nullptr},
      {"1015", CloseBody(1015), CloseBody(1002, "bad close code 1015"), nullptr},
      {"bad utf8", CloseBody(1000, "\xc3"), CloseBody(1002, "invalid utf8 payload in close frame"),
       nullptr},
  };
  int ended = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WsClient client(server_.Port());
    ASSERT_TRUE(client.Join());
    ASSERT_TRUE(client.Send(ClientFrame(row.payload, {.opcode = 8})));
    std::optional<ServerFrame> answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first_byte, 0x88);
    EXPECT_EQ(answer->payload, row.answer);
    EXPECT_TRUE(client.Raw().IsClosedByPeer());
    // All rows share one console, so the expected count grows by one per row. The counts below are
    // taken without further waiting, which relies on the handler's lines being captured before the
    // unregistration line.
    ExpectUnregistered(++ended);
    EXPECT_EQ(console_.CountLines("ASDF"), ended);
    EXPECT_EQ(console_.CountLines("1"), ended);
    if (row.read_error) {
      EXPECT_EQ(console_.CountLines(row.read_error), 1);
    }
  }
  // Rows with nullptr are only covered here: the total must be the three rows that name a line
  // (1000, 4000 and empty), so a stray line from any other row raises it.
  int read_errors = 0;
  for (const std::string& line : console_.Lines()) read_errors += line.starts_with("Read error:");
  EXPECT_EQ(read_errors, 3);
}

TEST_F(Relay, ViolationsAreAnsweredWithProtocolErrorAndNothingIsPrinted) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  // The second row breaks two rules in one frame, and the reason must list both. The last row
  // sends a continuation when no fragmented message is open.
  const std::vector<Row> rows = {
      {"unmasked", ClientFrame("hi", {.masked = false}), "bad MASK"},
      {"rsv1 unmasked", ClientFrame("hi", {.masked = false, .rsv = 0x40}), "RSV1 set, bad MASK"},
      {"bad opcode", ClientFrame("hi", {.opcode = 5}), "bad opcode 5"},
      {"continuation", ClientFrame("hi", {.opcode = 0}), "continuation after FIN"},
  };
  int ended = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WsClient client(server_.Port());
    ASSERT_TRUE(client.Join());
    ASSERT_TRUE(client.Send(row.bytes));
    std::optional<ServerFrame> answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first_byte, 0x88);
    // The payload is the two-byte code, high byte first (1002 is 0x03 0xea), followed by the
    // reason text.
    EXPECT_EQ(answer->payload, CloseBody(1002, row.reason));
    EXPECT_TRUE(client.Raw().IsClosedByPeer());
    ExpectUnregistered(++ended);
    EXPECT_EQ(console_.CountLines("ASDF"), ended);
  }
  for (const std::string& line : console_.Lines()) EXPECT_FALSE(line.starts_with("Read error:"));
}

TEST_F(Relay, OversizedMessagesAndLengthsOutOfRangeEndTheConnection) {
  {
    // Over 4 MiB: refused with 1009 as soon as the header declares it.
    WsClient client(server_.Port());
    ASSERT_TRUE(client.Join());
    // The header of a masked frame this long takes 14 bytes: 2 fixed, 8 of extended length and 4
    // of masking key. Only those are sent, so an answer proves the server does not wait for the
    // payload of 4194305 bytes.
    std::string header = ClientFrame(std::string(4 * 1024 * 1024 + 1, 'a')).substr(0, 14);
    ASSERT_TRUE(client.Send(header));
    std::optional<ServerFrame> answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first_byte, 0x88);
    EXPECT_EQ(answer->payload, CloseBody(1009));
    EXPECT_TRUE(client.Raw().IsClosedByPeer());
    ExpectUnregistered(1);
  }
  {
    // The top bit of the 64-bit length: the connection ends without a close frame.
    WsClient client(server_.Port());
    ASSERT_TRUE(client.Join());
    // Form 127 forces the 8-byte length field even for a one-byte payload. The field starts at
    // index 2 with its most significant byte, so 0x80 there sets the bit the protocol requires to
    // be zero.
    std::string frame = ClientFrame("x", {.length_form = 127});
    frame[2] = static_cast<char>(0x80);
    ASSERT_TRUE(client.Send(frame));
    EXPECT_EQ(client.Raw().ReadUntilClosed(), "");
    ExpectUnregistered(2);
  }
  for (const std::string& line : console_.Lines()) EXPECT_FALSE(line.starts_with("Read error:"));
}

TEST_F(Relay, ADroppedLinkEndsTheHandlerQuietly) {
  WsClient client(server_.Port());
  ASSERT_TRUE(client.Join());
  // Five bytes cover the 2-byte header and three of the four masking key bytes, so the link drops
  // before the payload begins.
  ASSERT_TRUE(client.Send(ClientFrame("half a frame").substr(0, 5)));  // ends inside a frame
  client.Raw().Close();
  ExpectUnregistered(1);
  EXPECT_EQ(console_.CountLines("ASDF"), 1);
  EXPECT_EQ(console_.CountLines("1"), 1);
  for (const std::string& line : console_.Lines()) EXPECT_FALSE(line.starts_with("Read error:"));
}

TEST_F(Relay, HandshakeRefusalsGet426) {
  struct Row {
    const char* name;
    std::string request;
  };
  const std::string no_key =
      "GET /api/web/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  std::string version_8 = UpgradeRequest();
  // The 11 is the length of "Version: 13"; the rest of the request stays valid, so the version
  // alone causes the refusal.
  version_8.replace(version_8.find("Version: 13"), 11, "Version: 8");
  const std::vector<Row> rows = {
      {"no key", no_key},
      {"version 8", version_8},
      {"HEAD", UpgradeRequest({}, "HEAD")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient raw(server_.Port());
    ASSERT_TRUE(raw.Send(row.request));
    // A response to HEAD carries no body whatever its headers declare, so the reader has to be
    // told not to expect one.
    std::optional<RawResponse> answer = raw.ReadResponse(row.request.starts_with("HEAD"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 426);
    if (!row.request.starts_with("HEAD")) {
      EXPECT_EQ(answer->body, "Upgrade Required");
    }
    EXPECT_FALSE(answer->Header("Sec-WebSocket-Accept"));
    EXPECT_FALSE(answer->Header("Upgrade"));
  }
  // Any Origin is accepted.
  WsClient client(server_.Port());
  std::optional<RawResponse> answer = client.Upgrade("Origin: http://evil.example\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101);
  EXPECT_EQ(client.ReadText(), "New User joined the chat");
  client.Raw().Close();
  ExpectUnregistered(1);
  EXPECT_EQ(console_.CountLines("2"), 1);  // only the accepted handshake started a handler
}

TEST_F(Relay, BytesRightBehindTheHandshakeAreReadAsFrames) {
  WsClient client(server_.Port());
  // Both frames follow the request without waiting for the 101. Bytes that arrive along with the
  // request must not be lost when the connection switches from HTTP to frames.
  std::optional<RawResponse> answer =
      client.Upgrade({}, ClientFrame("early") + ClientFrame("x", {.opcode = 9}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 101);
  // The ping may be answered before or after the join notice arrives; the text comes after it.
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::optional<ServerFrame> frame = client.Read();
    ASSERT_TRUE(frame);
    // Each frame is noted as first byte and payload: 129 (0x81) is a final text frame, 138 (0x8a)
    // a pong.
    seen.push_back(std::to_string(frame->first_byte) + ":" + frame->payload);
  }
  // Removes the pong wherever it came. Exactly two of the three frames must remain, which also
  // proves that one pong arrived, and the notice must precede the text.
  std::erase(seen, "138:x");
  EXPECT_EQ(seen, (std::vector<std::string>{"129:New User joined the chat", "129:early"}));
  client.Raw().Close();
  ExpectUnregistered(1);
}

}  // namespace
