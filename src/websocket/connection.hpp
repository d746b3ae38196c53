// A WebSocket connection handle: one per upgraded request, over the link taken from the HTTP
// server.
//
// Ownership and threads
// - The handle is owned through std::shared_ptr: the connection's handler task holds it, the hub
//   holds it by identity while it is registered, and every asynchronous operation of the handle
//   holds it while it is under way. It is made by Make() only; copies are not allowed.
// - The link lives on one I/O thread, the executor of the taken socket. ReadMessage() and the
//   handler's own writes (WriteTextHere(), and the control replies that reading sends: pong,
//   close answer, violation close) run there, from the handler task only, one at a time.
// - WriteText() and WriteClose() (the Writer interface) are called from another thread, the hub's.
//   Each tries one non-blocking sendmsg(2) of the whole frame (header and payload together) right
//   on the calling thread. Only when the kernel takes less than all of it is the rest copied into
//   `pending_` and finished on the link's executor when the socket becomes writable, while the
//   caller waits on `done_`. A data write that has to wait (for the lock or for the rest) and
//   has not completed 10 s after it began waiting fails with Errc::kWriteTimeout, kept as the
//   write error; the rest of its frame is dropped.
// - The write lock: a write holds it for one non-blocking sendmsg under `mu_`, or, when that was
//   partial, until the rest in `pending_` has gone out (`busy_`). So one frame is on the wire at a
//   time, whoever writes. Data writes wait for it on `done_`; the handler task waits on `wake_`,
//   a timer that the end of a pending write cancels, at most 1 s for a control reply (which is
//   then dropped) and 1 s for its write.
// - `mu_` guards all write state: `busy_`, `abandoned_`, `pending_` and its offset and opcode,
//   `write_error_`, `closed_`, the counters `started_`/`finished_` and `finished_error_`, and
//   `own_waiting_`. `mu_` is held only for a non-blocking system call or a few assignments.
// - Read state (`reader_`, `backlog_`, `backlog_offset_`, `read_error_`) and `wake_` belong to
//   the link's executor.
// - Nothing is written after Shutdown(), which closes the socket under `mu_`; every write checks
//   `closed_` first, so no system call reaches a closed (and possibly reused) descriptor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "server/taken_connection.hpp"
#include "websocket/errors.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/writer.hpp"

namespace websocket {

namespace asio = boost::asio;

// The link the HTTP server hands over after the handshake answer; handlers above this layer name
// it through here and never reach into the server.
using TakenConnection = server::TakenConnection;

// A message as the reader hands it on: type 1 (text) or 2 (binary) and the whole payload, or the
// error that ended reading.
struct Message {
  int type = 0;
  std::string payload;
  ReadError error;
};

class Connection final : public Writer, public std::enable_shared_from_this<Connection> {
 public:
  // Takes over the link; the bytes the HTTP server read past the handshake are read as frames
  // first.
  static std::shared_ptr<Connection> Make(std::unique_ptr<TakenConnection> taken);
  ~Connection() override;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads frames until a whole text or binary message is in, answering pings (pong with the same
  // payload) and ignoring pongs on the way. Errors:
  // - a valid close frame: answered with the same code and an empty reason, then a close error
  //   with the peer's code and reason;
  // - the link ended (also inside a frame): close error 1006 "unexpected EOF";
  // - any other link failure: a non-close error with the system's text;
  // - a protocol violation: answered with close 1002 and the violation's text, then a non-close
  //   error; a message over kMaxMessageBytes: close 1009, then a non-close error; a 64-bit length
  //   with its top bit set: a non-close error "websocket: read limit exceeded", nothing sent.
  // After an error every later call reports it again. Link executor only, one call at a time.
  asio::awaitable<Message> ReadMessage();

  // Writer: see writer.hpp. Not on the link's executor.
  std::error_code WriteText(std::string_view text) override;
  std::error_code WriteTexts(std::span<const std::string_view> texts,
                             std::size_t& written) override;
  std::error_code WriteClose(std::string_view payload) override;
  void Close() override;

  // Returns once bytes wait to be read (or the link has ended, or an error is kept), holding no
  // read state meanwhile: an idle connection's handler waits here rather than inside
  // ReadMessage(). Link executor only.
  asio::awaitable<void> WaitReadable();

  // Sends `text` as one text message from the handler task itself, under the same write lock,
  // error rules and 10 s bound as WriteText. Link executor only.
  asio::awaitable<std::error_code> WriteTextHere(std::string_view text);

  // Closes the link at once, without a close frame, and lets go of everything that belongs to
  // the link's I/O context; later writes fail with Errc::kClosed at once. Link executor only,
  // after the handler has ended (also while that context is being destroyed with the handler
  // still suspended). Repeated calls do nothing.
  void Shutdown();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Start { kDone, kPending };

  explicit Connection(std::unique_ptr<TakenConnection> taken);

  // Reading.
  asio::awaitable<ReadError> NextEvent(FrameReader::Event& event);

  // Writing. The *Locked helpers need `mu_` held.
  std::error_code WriteBlocking(std::uint8_t opcode, std::span<const std::string_view> payloads,
                                std::size_t& written);
  asio::awaitable<std::error_code> WriteHere(std::uint8_t opcode, std::string_view payload,
                                             Clock::duration lock_wait,
                                             Clock::duration write_limit);
  asio::awaitable<void> WaitForWake(std::unique_lock<std::mutex>& lock, Clock::time_point until);
  Start StartWriteLocked(std::uint8_t opcode, std::span<const std::string_view> payloads,
                         std::error_code& result, std::size_t& written);
  std::size_t PendingFramesSentLocked() const;
  std::error_code KeepErrorLocked(std::error_code error);
  void AwaitWritable();
  void OnWritable(const boost::system::error_code& error);
  void FinishLocked(std::error_code result);

  // The socket and the timer are reset by Shutdown(): the handle may outlive the link's I/O
  // context (the hub can still hold it), and neither may be destroyed after that context.
  std::optional<asio::ip::tcp::socket> socket_;
  asio::any_io_executor executor_;
  int fd_;

  // Read state; link executor only.
  FrameReader reader_;
  std::string backlog_;  // bytes received but not yet given to reader_, from backlog_offset_ on
  std::size_t backlog_offset_ = 0;
  std::optional<ReadError> read_error_;

  // Write state; guarded by mu_ (wake_ aside, which belongs to the link's executor).
  std::mutex mu_;
  std::condition_variable done_;              // a pending write finished, or the link was shut down
  std::unique_ptr<asio::steady_timer> wake_;  // made on the first wait for the lock
  bool own_waiting_ = false;                  // the handler task waits on wake_
  bool busy_ = false;                         // a partial write holds the write lock
  bool abandoned_ = false;                    // its writer gave up waiting; drop the rest
  std::string pending_;                       // the rest of the partial write
  std::size_t pending_offset_ = 0;
  std::uint8_t pending_opcode_ = 0;
  std::uint32_t pending_frames_ = 0;    // frames begun in `pending_`
  std::size_t pending_first_rest_ = 0;  // bytes of the first of them in `pending_`
  std::uint32_t finished_frames_ = 0;   // of the last finished partial write, written whole
  std::uint64_t started_ = 0;           // partial writes started
  std::uint64_t finished_ = 0;          // partial writes finished
  std::error_code finished_error_;      // the result of the last finished partial write
  std::error_code write_error_;         // kept for good once set
  bool closed_ = false;
};

}  // namespace websocket
