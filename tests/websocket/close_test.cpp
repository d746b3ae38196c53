/*
 * Pins which close codes a peer may send and the two texts made from a code and a reason: the
 * error message and the payload of a close frame. Codes from 0 to 5999 are tried one by one, so a
 * code wrongly let in fails the test just like one left out.
 */
#include "websocket/close.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace websocket {
namespace {

TEST(CloseCodes, AcceptedSetMatchesRfc6455) {
  std::vector<int> accepted;
  for (int code = 0; code < 6000; ++code) {
    if (IsValidReceivedCloseCode(code)) accepted.push_back(code);
  }
  std::vector<int> expected = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013};
  for (int code = 3000; code <= 4999; ++code) expected.push_back(code);
  EXPECT_EQ(accepted, expected);
}

TEST(CloseErrorText, NamesKnownCodesAndAppendsTheReason) {
  struct Row {
    int code;
    const char* reason;
    const char* text;
  };
  // 1012 and 1013 are accepted codes without a name, so only the number is shown; a reason is
  // added after a colon unless it is empty.
  const Row rows[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1002, "bad MASK", "websocket: close 1002 (protocol error): bad MASK"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "", "websocket: close 1012"},
      {1013, "x", "websocket: close 1013: x"},
      {3000, "", "websocket: close 3000"},
      {4000, "bye", "websocket: close 4000: bye"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CloseErrorText(row.code, row.reason), row.text);
  }
}

TEST(ClosePayload, CodeFirstThenReasonCutTo125Bytes) {
  // 1000 is 0x03e8, sent high byte first.
  EXPECT_EQ(ClosePayload(1000, ""), std::string("\x03\xe8", 2));
  EXPECT_EQ(ClosePayload(1002, "bad MASK"), std::string("\x03\xea", 2) + "bad MASK");
  // 1005 means that no status was received and must not be sent, so the reason is dropped as well.
  EXPECT_EQ(ClosePayload(1005, "ignored"), "");
  std::string long_reason(200, 'r');
  std::string payload = ClosePayload(1002, long_reason);
  // A control frame carries at most 125 bytes: 2 for the code leave 123 for the reason.
  EXPECT_EQ(payload.size(), 125u);
  EXPECT_EQ(payload.substr(2), long_reason.substr(0, 123));
}

}  // namespace
}  // namespace websocket
