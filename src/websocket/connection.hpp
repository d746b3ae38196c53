// A WebSocket connection handle: one per upgraded request, over the link taken from the HTTP
// server.
//
// Ownership and threads
// - The handle is owned through std::shared_ptr: the connection's handler task holds it, the hub
//   holds it by identity while it is registered, and every asynchronous operation of the handle
//   holds it while it is under way. It is made by Make() only; copies are not allowed.
// - The link lives on one I/O thread, the executor of the taken socket. Everything that reads or
//   writes the socket runs there: ReadMessage(), the handler's own writes (WriteTextHere(), and
//   the control replies that reading sends: pong, close answer, violation close), and the
//   delivery of the hub's texts (Deliver(), from a Fanout group).
// - The hub's thread only calls Send() and WriteClose() (the Writer interface), which read the
//   kept write error (an atomic) and hand the rest to the link's thread; they never wait.
// - Writing: a frame goes out at once when nothing waits before it (one gather write for all the
//   texts of a delivery); what the socket does not take goes into a send queue, made when first
//   needed and dropped once drained, written as the socket becomes writable, several frames in
//   one write. So frames go out whole and in the order queued, whoever queued them. A queue whose
//   charge passes kMaxUnsentBytes, or whose oldest frame has waited kMaxUnsentTime, fails the
//   connection's writing (Errc::kSendLimit, Errc::kWriteTimeout): the error is kept, the queue
//   dropped, and the hub's next Send() reports it.
// - Nothing is written after Shutdown(), which closes the socket; every write checks `closed_`
//   first, so no system call reaches a closed (and possibly reused) descriptor.
//
// Its definitions: connection.cpp (life and the hub's calls), connection_read.cpp (reading),
// connection_send.cpp (the send side and its queue), connection_own_write.cpp (the handler's own
// writes).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>
#include <utility>

#include "server/handlers.hpp"
#include "server/taken_connection.hpp"
#include "websocket/errors.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/send_queue.hpp"
#include "websocket/shared_text.hpp"
#include "websocket/writer.hpp"

namespace websocket {

namespace asio = boost::asio;

// The link the HTTP server hands over after the handshake answer; handlers above this layer name
// it through here and never reach into the server.
using TakenConnection = server::TakenConnection;
// The takeover that a handshake answer carries (http::Response::takeover), likewise.
using server::MakeStartedTakeover;
using server::MakeTakeover;
using TakeoverCount = server::TakeoverCount;

class Outbox;

// A message as the reader hands it on: type 1 (text) or 2 (binary) and the whole payload, or the
// error that ended reading (see ReadMessage).
struct Message {
  int type = 0;
  std::string payload;
  std::error_code error;
  // Errc::kCloseReceived: the peer's close code and reason, or 1006 "unexpected EOF" when the
  // link ended without a close frame. Their text is CloseErrorText(close_code, close_reason).
  int close_code = 0;
  std::string close_reason;

  bool IsClose() const { return error == Errc::kCloseReceived; }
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
  // - a valid close frame: answered with the same code and an empty reason, then
  //   Errc::kCloseReceived with the peer's code and reason;
  // - the link ended (also inside a frame): Errc::kCloseReceived, 1006 "unexpected EOF";
  // - any other link failure: the system's error, or Errc::kClosed after Shutdown();
  // - a protocol violation: answered with close 1002 and the violation's text, then
  //   Errc::kProtocolError; a message over kMaxMessageBytes: close 1009, then Errc::kReadLimit;
  //   a 64-bit length with its top bit set: Errc::kReadLimit, nothing sent.
  // After an error every later call reports it again. Link executor only, one call at a time.
  asio::awaitable<Message> ReadMessage();

  // Writer: see writer.hpp. Not on the link's executor.
  std::error_code Send(Fanout& batch, std::size_t first) override;
  std::error_code WriteClose(std::string_view payload) override;
  void Close() override;

  // Sends `texts` as text messages, after everything queued, or queues them (see above). Does
  // nothing once writing has failed, a close frame has been queued, or the link is shut down.
  // `frames`, when not empty, holds the texts' frames one after the other, written from there in
  // one piece. A later failure of the writing is reported to `listener` (when given; it must
  // outlive the connection). Link executor only (a Fanout group).
  void Deliver(std::span<const SharedText* const> texts, std::string_view frames,
               FailureListener* listener);

  // Whether Deliver() would write at once, straight to the socket: writing goes on, nothing
  // waits before it, and the link is up. Link executor only.
  bool WritesNow() const {
    return !closed_ && !failed_ && !close_queued_ && (!unsent_ || unsent_->queue.Empty());
  }
  // Deliver() of `texts` when WritesNow() and the caller has sent their frames itself, in one
  // piece of `frames_size` bytes: `result` is that send's (the bytes taken, or minus the error).
  // What the socket did not take is queued. Link executor only, before anything else is written.
  void Delivered(std::span<const SharedText* const> texts, std::size_t frames_size,
                 ssize_t result, FailureListener* listener);
  // The socket's descriptor, for a send made by the caller while WritesNow().
  int Descriptor() const { return fd_; }

  // Completes once every delivery handed to the link's I/O thread before the call has been given
  // out: after its Unregister post has completed, nothing names the connection by address any
  // more (see fanout.hpp). Link executor only.
  asio::awaitable<void> DeliveriesDone();

  // True when ReadMessage() may find something without waiting for the socket: bytes wait here,
  // or in the kernel past a read that filled its buffer, or reading has ended, or the link is
  // shut down. False says nothing about bytes that came in after a read that left the socket
  // empty: OnReadable() sees those. Link executor only.
  bool ReadableNow() const;
  // Calls `handler()` on the link's executor once the socket is readable (or the wait failed, or
  // the link is shut down), never before returning; bytes that wait in the kernel already make
  // it readable at once. Meanwhile the connection holds only the wait and `handler`: an idle
  // connection's handler waits here, with no task and no read state. Link executor only.
  template <class Handler>
  void OnReadable(Handler handler);

  // Sends `text` as one text message from the handler task itself, behind everything queued,
  // and waits until it has gone out (at most 2 x kMaxUnsentTime), with the error rules of
  // Send(). Link executor only.
  asio::awaitable<std::error_code> WriteTextHere(std::string_view text);

  // Closes the link at once, without a close frame, and lets go of everything that belongs to
  // the link's I/O context; later writes fail with Errc::kClosed at once. Link executor only,
  // after the handler has ended (also while that context is being destroyed with the handler
  // still suspended). Repeated calls do nothing.
  void Shutdown();

  const asio::any_io_executor& Executor() const { return executor_; }
  // The outbox of the link's I/O thread.
  websocket::Outbox& Outbox() const { return *outbox_; }

 private:
  using Clock = std::chrono::steady_clock;

  explicit Connection(std::unique_ptr<TakenConnection> taken);

  // Reading.
  // The next event of the frames read; an error when reading failed, Errc::kCloseReceived when
  // the link ended (the caller adds the 1006 close).
  asio::awaitable<std::error_code> NextEvent(FrameReader::Event& event);

  // Writing; link executor only.
  asio::awaitable<std::error_code> WriteHere(std::uint8_t opcode, std::string_view payload,
                                             Clock::duration limit);
  asio::awaitable<void> WaitForWake(Clock::time_point until);
  // One non-blocking gather write of `parts`; the bytes taken, 0 when it would block. A failure
  // fails the connection and returns 0.
  std::size_t SendParts(iovec* parts, std::size_t count);
  // Queues texts[at..] after a write that ended within them, of which `sent` bytes (from
  // texts[at] on) went out.
  void QueueUnsent(std::span<const SharedText* const> texts, std::size_t at, std::size_t sent);
  // Queues `frame` (of which `skip` bytes have gone out) and makes sure the queue is being
  // written and watched for its time bound.
  void Enqueue(SharedText frame, std::size_t skip = 0);
  // Writes from the queue until it is empty or the socket is full.
  void Drain();
  void AwaitWritable();
  void ArmDeadline();
  void OnDeadline(const boost::system::error_code& error);
  // Lets go of an empty queue, unless the handler task waits on it.
  void DropQueueIfDone();
  bool FrameDone(std::uint64_t number) const;
  void Fail(std::error_code error);
  void WakeOwnWait();

  // The kept write error: 0 for none, a system error's value, or minus an Errc. Written on the
  // link's thread (and by WriteClose), read by the hub's.
  std::error_code KeptError() const;
  void KeepError(std::error_code error);

  // What a connection holds only while its socket is behind.
  struct Unsent {
    SendQueue queue;
    std::optional<asio::steady_timer> deadline;  // the oldest frame's time bound
    bool awaiting_writable = false;
  };

  // The socket and the timer are reset by Shutdown(): the handle may outlive the link's I/O
  // context (the hub can still hold it), and neither may be destroyed after that context.
  std::optional<asio::ip::tcp::socket> socket_;
  asio::any_io_executor executor_;
  int fd_;

  // Read state; link executor only.
  FrameReader reader_;
  std::string backlog_;  // bytes received but not yet given to reader_, from backlog_offset_ on
  std::size_t backlog_offset_ = 0;
  std::unique_ptr<Message> read_end_;  // kept once reading has failed: the error and close only
  bool last_read_full_ = false;        // the last receive filled its buffer: more may wait

  // Write state; link executor only (error_ aside).
  std::atomic<int> error_{0};
  std::unique_ptr<Unsent> unsent_;            // made when the socket falls behind
  std::unique_ptr<asio::steady_timer> wake_;  // made on the handler's first wait for a write
  bool own_waiting_ = false;                  // the handler task waits on wake_
  bool failed_ = false;                       // writing failed: nothing more goes out
  bool close_queued_ = false;                 // a close frame is queued or out: no data after it
  bool closed_ = false;
  FailureListener* listener_ = nullptr;  // told of a failure; set by Deliver()
  websocket::Outbox* outbox_;
};

template <class Handler>
void Connection::OnReadable(Handler handler) {
  if (!socket_) return asio::post(executor_, std::move(handler));
  socket_->async_wait(asio::ip::tcp::socket::wait_read,
                      [handler = std::move(handler)](const boost::system::error_code&) mutable {
                        handler();
                      });
}

}  // namespace websocket
