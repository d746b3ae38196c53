// The writing side of a WebSocket connection handle, as the hub uses it.
//
// The hub holds connections through this interface, by identity; tests put stand-ins behind it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>

namespace websocket {

class Writer {
 public:
  virtual ~Writer() = default;

  // Sends `text` as one text message and returns once it has been written, or the error. Once a
  // write has failed, every later write fails at once with the same error and sends nothing;
  // after a close frame has gone out, every later write fails with Errc::kCloseSent. Blocks the
  // calling thread: never call it on the connection's own I/O thread.
  virtual std::error_code WriteText(std::string_view text) = 0;
  // Sends each of `texts` as one text message of its own, in order, as WriteText would one after
  // the other, and returns once all are written, or the error of the first one that failed. Sets
  // `written` to the number of texts written whole before that one (texts.size() on success).
  // A real connection hands the frames to the kernel together; this default writes them one by
  // one.
  virtual std::error_code WriteTexts(std::span<const std::string_view> texts,
                                     std::size_t& written) {
    for (written = 0; written < texts.size(); ++written) {
      if (std::error_code error = WriteText(texts[written])) return error;
    }
    return {};
  }
  // Sends a close frame with `payload` (at most 125 bytes); the same rules as WriteText.
  virtual std::error_code WriteClose(std::string_view payload) = 0;
  // Asks for the link to be closed. The link is not cut here: it ends after the connection's
  // handler has ended.
  virtual void Close() = 0;
};

}  // namespace websocket
