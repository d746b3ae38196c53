// How reading a request, or one step of it, ended.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace server {

enum class [[nodiscard]] ReadEnd{
    kNeedMore,  // the head is not complete yet: read more
    kComplete,  // the step is done; the request so far is well formed and within the limits
    kRefused,   // the request cannot be served: its Refusal is answered, then the connection closes
    kGone,      // the connection ended or failed; nothing can be answered
};

// The answer to a request that cannot be read, sent with "Connection: close".
struct Refusal {
  int status = 0;
  std::string text;  // the plain-text body
};

// The refusal for a failed read: a time-out reported by the network is 408, any other failure
// 502.
Refusal RefusalOfReadError(const boost::system::error_code& ec);

// The same for a read inside a body, where the peer closing early is the client's fault: 400
// "unexpected EOF".
Refusal RefusalOfBodyReadError(const boost::system::error_code& ec);

}  // namespace server
