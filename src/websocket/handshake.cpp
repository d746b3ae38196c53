/*
 * Decides whether an HTTP request may become a WebSocket connection and fills in the 101 answer.
 * AnswerHandshake runs its checks in turn, reading the list headers through HeaderHolds and
 * HeaderHasToken, and touches the response only after the last one has passed. AcceptKey then
 * derives the accept value from the client's key. No state is kept between calls.
 */
#include "websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/ascii.hpp"

namespace websocket {
namespace {

using ascii::EqualsIgnoreCase;
using ascii::IsTokenChar;

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";  // RFC 6455 1.3

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

bool HeaderHolds(const http::Request& request, std::string_view name, std::string_view token) {
  std::optional<std::string_view> value = request.Header(name);
  return value && HeaderHasToken(*value, token);
}

}  // namespace

bool HeaderHasToken(std::string_view value, std::string_view token) {
  std::size_t i = 0;
  for (;;) {
    i = SkipBlanks(value, i);
    std::size_t start = i;
    while (i < value.size() && IsTokenChar(value[i])) ++i;
    // An empty value, a leading comma or a doubled one ends here: in "a,,upgrade" the scan never
    // reaches "upgrade".
    if (i == start) return false;
    std::string_view item = value.substr(start, i - start);
    i = SkipBlanks(value, i);
    // This comes before the comparison, so "upgrade foo" gives false although its first item
    // matches.
    if (i < value.size() && value[i] != ',') return false;
    if (EqualsIgnoreCase(item, token)) return true;
    if (i == value.size()) return false;
    ++i;  // the ","
  }
}

std::string AcceptKey(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kGuid.size());
  input.append(key);
  input.append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 writes 4 characters for every 3 bytes begun: the 20-byte digest takes 4 * 7 = 28, and
  // the extra byte holds the NUL that EVP_EncodeBlock appends and n leaves out.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

web::Error AnswerHandshake(const http::Request& request, http::Response& response) {
  auto refuse = [] { return web::Error::Status(426, "Upgrade Required"); };
  if (request.method != "GET") return refuse();
  if (!HeaderHolds(request, "Connection", "Upgrade")) return refuse();
  if (!HeaderHolds(request, "Upgrade", "websocket")) return refuse();
  if (!HeaderHolds(request, "Sec-Websocket-Version", "13")) return refuse();
  // Any Origin, and none, is accepted: the room is open to every page.
  std::optional<std::string_view> key = request.Header("Sec-WebSocket-Key");
  if (!key || key->empty()) return refuse();

  response.status = 101;
  response.AddHeader("Upgrade", "websocket");
  response.AddHeader("Connection", "Upgrade");
  response.AddHeader("Sec-WebSocket-Accept", AcceptKey(*key));
  return {};
}

}  // namespace websocket
