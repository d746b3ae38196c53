// The sending side of a WebSocket connection handle, as the hub uses it.
//
// The hub holds connections through this interface, by identity; tests put stand-ins behind it.
// Nothing here waits for the network: the hub only decides what goes to whom and in which order,
// and each connection's own I/O thread writes its texts as its socket takes them.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

#include "websocket/fanout.hpp"

namespace websocket {

class Writer;

// Hears of the write failures that a connection's I/O thread finds after Send() returned (a
// failed system call, a bound passed), so that a failed connection is dropped without waiting
// for the next text. Not told of Errc::kCloseSent, which is no failure of the link.
class FailureListener {
 public:
  virtual ~FailureListener() = default;
  // Called on the connection's I/O thread; must return at once.
  virtual void WriteFailed(std::shared_ptr<Writer> connection, std::error_code error) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;

  // Queues batch.Texts()[first..] to go out, each as one text message, after everything queued
  // before; they reach the link when the batch is handed off (Fanout::HandOff). Returns at once.
  // Once writing has failed (a failed system call, unsent output over its bound, a text unsent
  // for its time bound), every call fails at once with the first error and queues nothing; once
  // a close frame has been queued, with Errc::kCloseSent. A failure found on the I/O thread is
  // reported by the next call. The hub's thread.
  [[nodiscard]] virtual std::error_code Send(Fanout& batch, std::size_t first) = 0;
  // Queues a close frame with `payload` (cut to 125 bytes) behind everything queued; later sends
  // fail with Errc::kCloseSent. The same failure rule as Send(). Any thread but the link's.
  [[nodiscard]] virtual std::error_code WriteClose(std::string_view payload) = 0;
  // Asks for the link to be closed. The link is not cut here: it ends after the connection's
  // handler has ended.
  virtual void Close() = 0;
};

}  // namespace websocket
