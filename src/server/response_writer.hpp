// Serialises response heads. Pure: no socket, no clock (the Date text is passed in).
#pragma once

#include <string>
#include <string_view>

#include "http/http_message.hpp"

namespace server {

struct HeadOptions {
  std::string_view date;      // the 29-byte Date value, the clock's: written as it is
  bool head_request = false;  // the request was HEAD: no body follows
  bool close = false;         // write "Connection: close"
  bool keep_alive = false;    // write "Connection: keep-alive" (a non-1.1 request kept open)
};

// True when the body of `status` is never written: 1xx, 204 and 304 (RFC 9110 6.4.1).
bool StatusHasNoBody(int status);

// True when a body follows the head written for `response` under `options`.
bool BodyFollows(const http::Response& response, const HeadOptions& options);

// Replaces `out` with the head of `response`, the empty line that ends it included: status line,
// Date, Content-Type (defaulted to "text/plain; charset=utf-8" for a non-empty body with none
// set), Content-Encoding, Content-Length, the other headers in order, one Set-Cookie per cookie,
// then the Connection line the options ask for. Header names go out in canonical form
// ("Sec-Websocket-Accept"); CR and LF inside names and values are written as spaces, so no
// handler can split the answer. Reuses the capacity of `out`.
void WriteResponseHead(const http::Response& response, const HeadOptions& options,
                       std::string& out);

// Replaces `out` with the whole answer to a connection refused over the connection limit.
void WriteOverLimitAnswer(std::string_view date, std::string& out);

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace server
