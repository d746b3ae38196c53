/*
 * Tests received close codes, builds close payloads and words close errors, without shared state;
 * the payload and text builders accept any code unchecked.
 */
#include "websocket/close.hpp"

#include "websocket/frame.hpp"

namespace websocket {

bool IsValidReceivedCloseCode(int code) {
  // RFC 6455 7.4.1: 1004 is reserved, 1005, 1006 and 1015 are never sent on the wire; 1012 and
  // 1013 were registered later (IANA) and are accepted.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  // 1014 to 2999 fail here, as does anything above 4999.
  return code >= 3000 && code <= 4999;
}

std::string ClosePayload(int code, std::string_view reason) {
  if (code == kCloseNoStatus) return {};
  std::string payload;
  payload.reserve(2 + reason.size());
  // High byte first: 1000 is 0x03E8, so the payload starts with 0x03, 0xE8.
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload.push_back(static_cast<char>(code & 0xff));
  // The code has used two of the 125 bytes, so at most 123 of the reason follow.
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return payload;
}

namespace {

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    // Codes such as 1012 or 3000 have no name here, and CloseErrorText then omits the parentheses.
    default:
      return {};
  }
}

}  // namespace

std::string CloseErrorText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (std::string_view name = CloseCodeName(code); !name.empty()) {
    text += " (";
    text += name;
    text += ')';
  }
  // 1006 with "unexpected EOF" gives "websocket: close 1006 (abnormal closure): unexpected EOF".
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace websocket
