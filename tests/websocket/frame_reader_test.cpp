/*
 * Feeds FrameReader with client frames and compares the events it reports, each written as one
 * line of text. Feed hands over the pieces and calls Next until the reader asks for more or gives
 * a final event. ExpectSameAtEverySplit repeats this for each cut into two pieces and byte by
 * byte, because a socket read may end anywhere and the reader has to carry half-read headers,
 * payloads and messages from call to call. The tests cover length forms, fragments, header rules,
 * close payloads, size bounds and what happens after a final event.
 */
#include "websocket/frame_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/client_frame.hpp"

namespace websocket {
namespace {

using testing_support::ClientFrame;
using testing_support::CloseBody;
using testing_support::CloseFrame;
using Kind = FrameReader::EventKind;

// One line per event, e.g. "message 1 hello", "ping x", "close 1000 bye", "violation bad MASK".
std::string Describe(FrameReader& reader, const FrameReader::Event& event) {
  switch (event.kind) {
    case Kind::kNeedMore:
      return "need more";
    case Kind::kMessage:
      // A message's text is taken from the reader itself, before Next is called again; ping, pong
      // and close bring theirs in the event.
      return "message " + std::to_string(event.message_type) + " " + reader.TakeMessage();
    case Kind::kPing:
      return "ping " + std::string(event.payload);
    case Kind::kPong:
      return "pong " + std::string(event.payload);
    case Kind::kClose:
      return "close " + std::to_string(event.close_code) + " " + std::string(event.close_reason);
    case Kind::kViolation:
      return "violation " + event.violation;
    case Kind::kTooBig:
      return "too big";
    case Kind::kReadLimit:
      return "read limit";
  }
  // Reached only with a value outside the enum; without a default label compilers can warn when a
  // new kind is not handled.
  return "?";
}

// Feeds `pieces` in order and lists every event; stops at the first final event.
std::vector<std::string> Feed(const std::vector<std::string>& pieces,
                              std::size_t max_message = kMaxMessageBytes) {
  FrameReader reader(max_message);
  std::vector<std::string> events;
  for (const std::string& piece : pieces) {
    // Next moves the start of this view past the bytes it has used, so one piece can yield several
    // events.
    std::string_view input = piece;
    for (;;) {
      FrameReader::Event event = reader.Next(input);
      if (event.kind == Kind::kNeedMore) {
        // Asking for more is right only when the piece is used up: bytes left here would be lost,
        // as the next piece replaces `input`.
        EXPECT_TRUE(input.empty());
        break;
      }
      events.push_back(Describe(reader, event));
      // The other kinds are final, so the remaining bytes and pieces are not fed.
      if (event.kind != Kind::kMessage && event.kind != Kind::kPing && event.kind != Kind::kPong) {
        return events;
      }
    }
  }
  return events;
}

std::vector<std::string> FeedWhole(const std::string& bytes,
                                   std::size_t max_message = kMaxMessageBytes) {
  return Feed({bytes}, max_message);
}

// Every split of `bytes` into two pieces, and byte by byte, gives the same events as one piece.
void ExpectSameAtEverySplit(const std::string& bytes, const std::vector<std::string>& expected) {
  // Comes first, so that a wrong result for the whole input returns from here instead of failing
  // again at each cut.
  ASSERT_EQ(FeedWhole(bytes), expected);
  // Cuts at 0 and at the full size make one piece empty, which must not produce an event.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ASSERT_EQ(Feed({bytes.substr(0, cut), bytes.substr(cut)}), expected);
  }
  std::vector<std::string> bytewise;
  for (char c : bytes) bytewise.emplace_back(1, c);
  EXPECT_EQ(Feed(bytewise), expected);
}

TEST(FrameReader, ReadsMessagesOfEveryLengthFormAtEverySplit) {
  const std::string medium(300, 'm');
  // A length may be sent in a longer form than it needs: "x" uses the 64-bit form and "y" the
  // 16-bit one for a single byte. The text that is not UTF-8 comes through unchanged, since
  // message payloads are not checked for it.
  std::string bytes = ClientFrame("hello") + ClientFrame("", {.opcode = 2}) + ClientFrame(medium) +
                      ClientFrame("\xff\xfe not utf8") + ClientFrame("x", {.length_form = 127}) +
                      ClientFrame("y", {.length_form = 126});
  ExpectSameAtEverySplit(bytes, {"message 1 hello", "message 2 ", "message 1 " + medium,
                                 "message 1 \xff\xfe not utf8", "message 1 x", "message 1 y"});
}

TEST(FrameReader, ReadsAMessageInThe64BitForm) {
  // Above 65535, the most that the 16-bit form can hold.
  const std::string big(70000, 'b');
  const std::string bytes = ClientFrame(big, {.opcode = 2}) + ClientFrame("after");
  const std::vector<std::string> expected = {"message 2 " + big, "message 1 after"};
  EXPECT_EQ(FeedWhole(bytes), expected);
  // Only cuts around the borders are tried, as the input is too long to try them all. The first
  // frame has 2 header bytes, 8 length bytes, 4 mask bytes and 70000 payload bytes, so its parts
  // end at 2, 10, 14 and 70014.
  for (std::size_t cut : {1, 2, 9, 10, 13, 14, 15, 40000, 70013, 70014, 70015}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_EQ(Feed({bytes.substr(0, cut), bytes.substr(cut)}), expected);
  }
  std::vector<std::string> bytewise;
  for (char c : bytes) bytewise.emplace_back(1, c);
  EXPECT_EQ(Feed(bytewise), expected);
}

TEST(FrameReader, JoinsFragmentsAroundControlFrames) {
  // Control frames are reported at once, while the message around them is still incomplete, so
  // "ping x" comes before "hello". The empty fragment adds nothing but must not end the message.
  // Its type is that of the first fragment: "binary" is reported as 2 although its last part has
  // opcode 0.
  std::string bytes = ClientFrame("hel", {.fin = false}) + ClientFrame("x", {.opcode = 9}) +
                      ClientFrame("", {.opcode = 0, .fin = false}) +
                      ClientFrame("p", {.opcode = 10}) + ClientFrame("lo", {.opcode = 0}) +
                      ClientFrame("bin", {.opcode = 2, .fin = false}) +
                      ClientFrame("ary", {.opcode = 0}) + CloseFrame(1000);
  ExpectSameAtEverySplit(
      bytes, {"ping x", "pong p", "message 1 hello", "message 2 binary", "close 1000 "});
}

TEST(FrameReader, HeaderViolationsAreJoinedInTableOrder) {
  // Leaves a text message unfinished, so that a new text or binary frame after it breaks the
  // order.
  const std::string fragment = ClientFrame("a", {.fin = false});
  struct Row {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // The faults of one header are gathered into a single event, in a fixed order: reserved bits,
  // then opcode or control length, FIN and last the mask. For example, .rsv = 0x50 is 0x40 + 0x10
  // and gives RSV1 and RSV3. The length field itself is what counts, so a one-byte ping in the
  // 16-bit form is refused as longer than 125.
  const std::vector<Row> rows = {
      {"rsv1", ClientFrame("a", {.rsv = 0x40}), "violation RSV1 set"},
      {"rsv2", ClientFrame("a", {.rsv = 0x20}), "violation RSV2 set"},
      {"rsv3", ClientFrame("a", {.rsv = 0x10}), "violation RSV3 set"},
      {"all rsv", ClientFrame("a", {.rsv = 0x70}), "violation RSV1 set, RSV2 set, RSV3 set"},
      {"continuation first", ClientFrame("a", {.opcode = 0}), "violation continuation after FIN"},
      {"text inside message", fragment + ClientFrame("b"), "violation data before FIN"},
      {"binary inside message", fragment + ClientFrame("b", {.opcode = 2}),
       "violation data before FIN"},
      {"opcode 3", ClientFrame("a", {.opcode = 3}), "violation bad opcode 3"},
      {"opcode 7", ClientFrame("a", {.opcode = 7}), "violation bad opcode 7"},
      {"opcode 11", ClientFrame("a", {.opcode = 11}), "violation bad opcode 11"},
      {"opcode 15", ClientFrame("a", {.opcode = 15}), "violation bad opcode 15"},
      {"long ping", ClientFrame(std::string(126, 'p'), {.opcode = 9}),
       "violation len > 125 for control"},
      {"ping with 16-bit form", ClientFrame("p", {.opcode = 9, .length_form = 126}),
       "violation len > 125 for control"},
      {"fragmented ping", ClientFrame("p", {.opcode = 9, .fin = false}),
       "violation FIN not set on control"},
      {"unmasked", ClientFrame("a", {.masked = false}), "violation bad MASK"},
      {"rsv1 unmasked", ClientFrame("a", {.masked = false, .rsv = 0x40}),
       "violation RSV1 set, bad MASK"},
      {"everything at once",
       ClientFrame(std::string(126, 'c'),
                   {.opcode = 8, .fin = false, .masked = false, .rsv = 0x50}),
       "violation RSV1 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
      {"continuation unmasked", ClientFrame("a", {.opcode = 0, .masked = false, .rsv = 0x20}),
       "violation RSV2 set, continuation after FIN, bad MASK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectSameAtEverySplit(row.bytes, {row.expected});
  }
}

TEST(FrameReader, CloseFrameCodesAndReasons) {
  struct Row {
    std::string payload;
    const char* expected;
  };
  // 1005 is what the reader reports for a payload without a code; the same number sent by the peer
  // is a violation. 999, 2999 and 5000 lie just outside accepted ranges. The bytes ed a0 80 encode
  // a surrogate, which UTF-8 does not allow. Describe puts a space before the reason, so the
  // expected line ends in one when the reason is empty.
  const std::vector<Row> rows = {
      {"", "close 1005 "},
      {"\x03", "close 1005 "},  // one byte: no code
      {CloseBody(1000), "close 1000 "},
      {CloseBody(1001, "gone"), "close 1001 gone"},
      {CloseBody(1003), "close 1003 "},
      {CloseBody(1007), "close 1007 "},
      {CloseBody(1013), "close 1013 "},
      {CloseBody(3000), "close 3000 "},
      {CloseBody(4000, "bye"), "close 4000 bye"},
      {CloseBody(4999, "\xc3\xa9t\xc3\xa9"), "close 4999 \xc3\xa9t\xc3\xa9"},
      {CloseBody(999), "violation bad close code 999"},
      {CloseBody(1004), "violation bad close code 1004"},
      {CloseBody(1005), "violation bad close code 1005"},
      {CloseBody(1006), "violation bad close code 1006"},
      {CloseBody(1014), "violation bad close code 1014"},
      {CloseBody(1015), "violation bad close code 1015"},
      {CloseBody(2999), "violation bad close code 2999"},
      {CloseBody(5000), "violation bad close code 5000"},
      {CloseBody(0), "violation bad close code 0"},
      {CloseBody(1000, "\xff"), "violation invalid utf8 payload in close frame"},
      {CloseBody(1000, "ok\xed\xa0\x80"), "violation invalid utf8 payload in close frame"},
      {CloseBody(1005, "\xff"), "violation bad close code 1005"},  // the code is checked first
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    ExpectSameAtEverySplit(ClientFrame(row.payload, {.opcode = 8}), {row.expected});
  }
}

TEST(FrameReader, CloseBetweenFragmentsEndsReading) {
  // The close is final: the unfinished "hel" is not reported as a message and the frame behind the
  // close is not read.
  EXPECT_EQ(FeedWhole(ClientFrame("hel", {.fin = false}) + CloseFrame(1001) + ClientFrame("lo")),
            std::vector<std::string>{"close 1001 "});
}

TEST(FrameReader, TopBitOfLongLengthIsTheReadLimit) {
  std::string bytes = ClientFrame("x", {.length_form = 127});
  // Bytes 2 to 9 hold the 64-bit length, highest byte first, so this sets its top bit. The outcome
  // is a read limit event, distinct from the one for a message over the size bound.
  bytes[2] = static_cast<char>(0x80);
  ExpectSameAtEverySplit(bytes, {"read limit"});
}

TEST(FrameReader, MessageSizeBoundCountsAllFragments) {
  const std::size_t bound = 10;
  // Exactly 10 bytes still fit; the eleventh is too much.
  EXPECT_EQ(FeedWhole(ClientFrame("0123456789"), bound),
            std::vector<std::string>{"message 1 0123456789"});
  EXPECT_EQ(FeedWhole(ClientFrame("0123456789a"), bound), std::vector<std::string>{"too big"});
  // The first two fragments add up to 10 and are accepted; the last brings the sum to 11, though
  // it is only one byte long itself.
  EXPECT_EQ(FeedWhole(ClientFrame("01234", {.fin = false}) +
                          ClientFrame("56789", {.opcode = 0, .fin = false}) +
                          ClientFrame("a", {.opcode = 0}),
                      bound),
            std::vector<std::string>{"too big"});
  // The bound holds per message: a finished message does not count against the next one.
  EXPECT_EQ(FeedWhole(ClientFrame("0123456789") + ClientFrame("0123456789"), bound),
            (std::vector<std::string>{"message 1 0123456789", "message 1 0123456789"}));
  // A declared length is refused before its payload arrives.
  FrameReader reader(bound);
  // A length of 200 takes the 16-bit form, so the header is 2 + 2 + 4 = 8 bytes and the input ends
  // just before the payload.
  std::string header = ClientFrame(std::string(200, 'z')).substr(0, 8);
  std::string_view input = header;
  EXPECT_EQ(reader.Next(input).kind, Kind::kTooBig);
}

TEST(FrameReader, FinalEventRepeatsAndConsumesNothing) {
  FrameReader reader;
  std::string bytes = ClientFrame("a", {.masked = false}) + ClientFrame("b");
  std::string_view input = bytes;
  FrameReader::Event first = reader.Next(input);
  ASSERT_EQ(first.kind, Kind::kViolation);
  // The second frame is well formed, but the reader must not go on to it after a violation: the
  // same event and text come again and the input keeps its size.
  const std::size_t left = input.size();
  FrameReader::Event again = reader.Next(input);
  EXPECT_EQ(again.kind, Kind::kViolation);
  EXPECT_EQ(again.violation, "bad MASK");
  EXPECT_EQ(input.size(), left);
}

}  // namespace
}  // namespace websocket
