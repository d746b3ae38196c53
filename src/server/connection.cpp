#include "server/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/chunked_body.hpp"
#include "http/limits.hpp"
#include "http/multipart.hpp"
#include "http/request_form.hpp"
#include "http/request_head.hpp"
#include "server/read_blocks.hpp"
#include "server/response_writer.hpp"
#include "server/taken_connection.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A body buffer grown past this is given back after its request, so an idle connection stays
// small.
constexpr std::size_t kKeepCapacity = 64 * 1024;

// Header fields whose room is kept between requests.
constexpr std::size_t kKeepHeaderFields = 64;

// Bytes a failed connection still reads (and drops) after its answer, so that closing it does
// not reset the answer away before the client has read it.
constexpr std::size_t kMaxDrainBytes = 2 * http::kMaxBodyBytes;

// Counts the connection out of the server's total exactly once.
class ActiveCount {
 public:
  explicit ActiveCount(std::atomic<std::size_t>* active) : active_(active) {}
  ~ActiveCount() { Release(); }
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;
  void Release() {
    if (active_ != nullptr) active_->fetch_sub(1, std::memory_order_relaxed);
    active_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* active_;
};

// The failure table: a time-out reported by the network is 408, any other failure 502.
int StatusOfReadError(const error_code& ec) { return ec == asio::error::timed_out ? 408 : 502; }

struct Failure {
  int status = 0;  // 0: none; -1: the connection failed and is closed without an answer
  std::string body;
};

Failure ReadFailure(const error_code& ec) {
  int status = StatusOfReadError(ec);
  return {status, status == 408 ? "Request Timeout" : "Bad Gateway"};
}

// Ends the sending side, reads until the peer closes (or a bound is reached), then closes.
asio::awaitable<void> LingerClose(tcp::socket& socket, char* scratch, std::size_t size) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch, size), kTuple);
    if (ec) break;
    drained += n;
  }
  socket.close(ignored);
}

// Writes a failure answer and closes the connection.
asio::awaitable<void> AnswerFailure(tcp::socket& socket, const Failure& failure,
                                    const http::DateClock& clock, std::string& out, char* scratch,
                                    std::size_t scratch_size) {
  http::Response response;
  response.status = failure.status;
  response.content_type = kPlainText;
  response.body = failure.body;
  HeadOptions options;
  options.date = clock.Text();
  options.close = true;
  WriteResponseHead(response, options, out);
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(out), asio::buffer(response.body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
  if (ec) {
    error_code ignored;
    socket.close(ignored);
    co_return;
  }
  co_await LingerClose(socket, scratch, scratch_size);
}

// Sends `head` (with MSG_MORE when file bytes follow, so that they share segments) then the file
// range. False when the connection or the file fails.
asio::awaitable<bool> WriteHeadAndFile(tcp::socket& socket, std::string_view head,
                                       const http::FileBody& file) {
  const int flags = file.length > 0 ? MSG_MORE : 0;
  while (!head.empty()) {
    auto [ec, n] = co_await socket.async_send(asio::buffer(head), flags, kTuple);
    if (ec) co_return false;
    head.remove_prefix(n);
  }
  error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = static_cast<off_t>(file.offset);
  std::uint64_t left = file.length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(socket.native_handle(), file.fd, &offset, want);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return false;  // the file is shorter than the length announced
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
    if (wait_ec) co_return false;
  }
  co_return true;
}

void ResetResponse(http::Response& response) {
  response.status = 200;
  response.content_type.reset();
  response.content_encoding.clear();
  response.headers.clear();
  response.cookies.clear();
  response.body.clear();
  if (response.body.capacity() > kKeepCapacity) std::string().swap(response.body);
  response.file.reset();
  response.close = false;
  response.takeover = nullptr;
}

// Counts a connection whose answer hands it over: from the moment the handler asked for it until
// the taking-over task ends, or until the answer fails and nothing takes over.
class PendingTakeover {
 public:
  explicit PendingTakeover(std::atomic<std::size_t>* count) : count_(count) {
    if (count_ != nullptr) count_->fetch_add(1, std::memory_order_relaxed);
  }
  ~PendingTakeover() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_release);
  }
  PendingTakeover(const PendingTakeover&) = delete;
  PendingTakeover& operator=(const PendingTakeover&) = delete;
  // Hands the count to the taking-over task, which counts it out when it ends.
  std::atomic<std::size_t>* Release() { return std::exchange(count_, nullptr); }

 private:
  std::atomic<std::size_t>* count_;
};

asio::awaitable<void> RunTakeover(http::Takeover takeover, std::unique_ptr<TakenConnection> taken,
                                  std::atomic<std::size_t>* taken_over) {
  try {
    co_await takeover(std::move(taken));
  } catch (...) {
    // The new owner reports its own failures; the connection simply ends.
  }
  if (taken_over != nullptr) taken_over->fetch_sub(1, std::memory_order_release);
}

static_assert(kReadBlockBytes == http::kMaxHeadBytes, "a read block holds the largest head");

// The bytes read from a connection. The unread ones are bytes[begin, end); the views of the
// current request point into `bytes`, so it is compacted only between requests. `bytes` is a
// block of its thread's, held from the first byte of a request until nothing unread is left.
struct ReadBuffer {
  char* bytes = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
  // Bytes read past a chunked body when they could not be read into `bytes`; they come first.
  std::string carry;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Release(); }

  void Acquire() {
    if (bytes == nullptr) bytes = TakeReadBlock();
  }
  // Only while nothing unread is held.
  void Release() {
    if (bytes != nullptr) GiveBackReadBlock(bytes);
    bytes = nullptr;
  }

  // Moves the unread bytes (and the carried ones) to the front.
  void Compact() {
    if (begin > 0) {
      std::memmove(bytes, bytes + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (!carry.empty()) {
      std::size_t n = std::min(carry.size(), http::kMaxHeadBytes - end);
      std::memcpy(bytes + end, carry.data(), n);
      end += n;
      carry.erase(0, n);
    }
    // Rarely used: its room is given back once it is empty.
    if (carry.empty() && carry.capacity() > std::string().capacity()) std::string().swap(carry);
  }
};

Failure BodyReadFailure(const error_code& ec) {
  return ec == asio::error::eof ? Failure{400, "unexpected EOF"} : ReadFailure(ec);
}

// Reads the body the head at in.bytes[0, head_end) announced, sets `request.body`, and leaves
// in.begin at the first byte after it. Small bodies stay in the read buffer; others go to
// `store`. Returns the failure to answer, if any (status 0: none; -1: the connection is gone).
asio::awaitable<Failure> ReadBody(tcp::socket& socket, ReadBuffer& in, std::size_t head_end,
                                  const http::BodyFraming& framing, std::string& store,
                                  http::Request& request) {
  char* const buf = in.bytes;
  if (framing.kind == http::BodyKind::kLength) {
    const std::size_t have = in.end - head_end;
    if (framing.expect_continue && have < framing.length) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinueAnswer), kTuple);
      if (ec) co_return Failure{-1, {}};
    }
    if (framing.length > http::kMaxBodyBytes) co_return Failure{413, "Request Entity Too Large"};
    const std::size_t length = static_cast<std::size_t>(framing.length);
    error_code ec;
    if (have >= length) {
      request.body = std::string_view(buf + head_end, length);
    } else if (head_end + length <= http::kMaxHeadBytes) {
      // Small bodies are read into the buffer beside the head: no copy, no allocation.
      auto [read_ec, n] = co_await asio::async_read(
          socket, asio::buffer(buf + in.end, head_end + length - in.end), kTuple);
      ec = read_ec;
      in.end += n;
      request.body = std::string_view(buf + head_end, length);
    } else {
      store.assign(buf + head_end, have);
      store.resize(length);
      auto [read_ec, n] = co_await asio::async_read(
          socket, asio::buffer(store.data() + have, length - have), kTuple);
      ec = read_ec;
      in.end = head_end;
      request.body = store;
    }
    in.begin = head_end + std::min(length, in.end - head_end);
    if (ec) co_return BodyReadFailure(ec);
    co_return Failure{};
  }

  // Chunked.
  store.clear();
  request.body = {};
  http::ChunkedDecoder decoder;
  http::ChunkedDecoder::Result r =
      decoder.Feed(std::string_view(buf + head_end, in.end - head_end), store);
  in.begin = head_end + r.consumed;
  if (r.status == http::ChunkedDecoder::Status::kNeedMore) {
    if (framing.expect_continue) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinueAnswer), kTuple);
      if (ec) co_return Failure{-1, {}};
    }
    // Everything after the head was used: that room is free for the rest of the body, unless
    // the head left too little of it.
    in.end = head_end;
    const bool in_buf = http::kMaxHeadBytes - head_end >= 1024;
    if (!in_buf) in.carry.assign(http::kMaxHeadBytes, '\0');
    char* scratch = in_buf ? buf + head_end : in.carry.data();
    const std::size_t scratch_size = in_buf ? http::kMaxHeadBytes - head_end : in.carry.size();
    std::size_t read = 0;
    while (r.status == http::ChunkedDecoder::Status::kNeedMore) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch, scratch_size), kTuple);
      if (ec) co_return BodyReadFailure(ec);
      read = n;
      r = decoder.Feed(std::string_view(scratch, n), store);
    }
    // What follows the body stays for the next request.
    if (in_buf) {
      in.begin = head_end + r.consumed;
      in.end = head_end + read;
    } else {
      in.carry.resize(read);
      in.carry.erase(0, r.consumed);
      in.begin = in.end = head_end;
    }
  }
  if (r.status == http::ChunkedDecoder::Status::kTooLarge) {
    co_return Failure{413, "Request Entity Too Large"};
  }
  if (r.status == http::ChunkedDecoder::Status::kFailed)
    co_return Failure{400, std::string(r.reason)};
  request.body = store;
  co_return Failure{};
}

// Answers held back while further pipelined requests are already read are sent together, up to
// this many bytes.
constexpr std::size_t kMaxBatchBytes = 64 * 1024;

using Gather = std::array<asio::const_buffer, 3>;

// Bodies up to this size are copied behind their head rather than written from where they are.
constexpr std::size_t kCopyBodyBytes = 2048;

// Drops the first `n` bytes of `buffers`.
void Consume(Gather& buffers, std::size_t n) {
  for (asio::const_buffer& b : buffers) {
    std::size_t take = std::min(n, b.size());
    b += take;
    n -= take;
  }
}

// Writes `buffers` whole: at once when the socket takes them (the usual case, no wait), else the
// rest asynchronously. The socket is in non-blocking mode. `to_write` is copied before the first
// wait. False when the connection failed.
asio::awaitable<bool> WriteAll(tcp::socket& socket, const Gather& to_write) {
  Gather buffers = to_write;
  error_code ec;
  // One buffer goes out through send(2), which is cheaper in the kernel than sendmsg(2).
  std::size_t sent = buffers[1].size() == 0 && buffers[2].size() == 0
                         ? socket.write_some(buffers[0], ec)
                         : socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec) co_return false;
  Consume(buffers, sent);
  if (asio::buffer_size(buffers) == 0) co_return true;
  auto [write_ec, n] = co_await asio::async_write(socket, buffers, kTuple);
  co_return !write_ec;
}

// Sends the answers held back, if any, and gives back their room (so that an idle connection
// stays small). False when the connection failed.
asio::awaitable<bool> Flush(tcp::socket& socket, std::string& batch) {
  if (batch.empty()) co_return true;
  const Gather buffers = {asio::buffer(batch)};
  bool ok = co_await WriteAll(socket, buffers);
  std::string().swap(batch);
  co_return ok;
}

// Hands the connection over after its answer went out: the socket and every unread byte go to
// a task of their own on the same executor.
void HandOver(tcp::socket& socket, ReadBuffer& in, http::Takeover takeover,
              std::atomic<std::size_t>* taken_over) {
  auto taken = std::make_unique<TakenConnection>(
      TakenConnection{std::move(socket), std::string(in.bytes + in.begin, in.end - in.begin)});
  taken->leftover.append(in.carry);
  auto executor = taken->socket.get_executor();
  asio::co_spawn(executor, RunTakeover(std::move(takeover), std::move(taken), taken_over),
                 asio::detached);
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, ConnectionEnv env) {
  ActiveCount active(env.active);
  const http::DateClock& clock = *env.clock;
  ReadBuffer in;
  std::string body_store;      // bodies that do not fit beside the head in the read buffer
  std::string head_out;        // the serialised response head, reused
  std::string batch;           // answers held back while pipelined requests are answered
  http::MultipartResult form;  // the form parsed from the current request's body, if any
  http::Request request;
  http::Response response;
  // Lets the answer be written without a wait in the usual case (see below); asynchronous
  // operations are not affected.
  error_code nb_ec;
  socket.non_blocking(true, nb_ec);
  if (nb_ec) co_return;

  // Set when an answer has just gone out: the client has rarely sent its next request yet, and a
  // read tried at once would come back empty (EAGAIN) before the wait for readiness. Letting the
  // thread's other ready tasks run first means a busy thread usually finds the request already
  // there; on an idle one the read simply waits as before.
  bool answered = false;
  // Sockets here belong to an io_context; posting through its own executor type skips the
  // property queries of the type-erased one.
  const auto any_executor = socket.get_executor();
  const auto* context_executor = any_executor.target<asio::io_context::executor_type>();
  for (;;) {
    in.Compact();

    // The head.
    http::HeadResult head;
    Failure failure;
    for (;;) {
      if (in.end > 0) {
        head = http::ParseRequestHead(std::string_view(in.bytes, in.end), request);
        if (head.status != http::HeadStatus::kNeedMore) break;
      }
      if (in.end == http::kMaxHeadBytes) {
        failure = {431, "Request Header Fields Too Large"};
        break;
      }
      // Nothing is held back while waiting for the client.
      if (!batch.empty() && !co_await Flush(socket, batch)) co_return;
      if (answered) {
        answered = false;
        if (context_executor != nullptr) {
          co_await asio::post(*context_executor, asio::use_awaitable);
        } else {
          co_await asio::post(any_executor, asio::use_awaitable);
        }
      }
      in.Acquire();
      if (in.end == 0) {
        // Between requests: try the read at once; when nothing is there yet, wait for the next
        // bytes without holding a block. (Readiness is awaited only after a read found nothing,
        // so no earlier readiness can be missed.) A connection that ends before a request
        // begins is closed without an answer.
        error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(in.bytes, http::kMaxHeadBytes), ec);
        if (!ec) {
          in.end = n;
          continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
        in.Release();
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
        if (wait_ec) co_return;
        continue;
      }
      const asio::mutable_buffer room =
          asio::buffer(in.bytes + in.end, http::kMaxHeadBytes - in.end);
      auto [ec, n] = co_await socket.async_read_some(room, kTuple);
      if (ec) {
        if (ec == asio::error::eof) {
          head.status = http::HeadStatus::kFailed;
          head.reason = "unexpected EOF";
        } else {
          failure = ReadFailure(ec);
        }
        break;
      }
      in.end += n;
    }
    if (failure.status == 0 && head.status == http::HeadStatus::kFailed) {
      failure = {400, http::MalformedHeadText(head.reason, std::string_view(in.bytes, in.end))};
    }

    // The body.
    request.body = {};
    in.begin = head.bytes;
    if (!batch.empty() && (failure.status != 0 || head.framing.kind != http::BodyKind::kNone)) {
      if (!co_await Flush(socket, batch)) co_return;
    }
    if (failure.status == 0 && head.framing.kind != http::BodyKind::kNone) {
      failure = co_await ReadBody(socket, in, head.bytes, head.framing, body_store, request);
    }
    if (failure.status < 0) co_return;
    if (failure.status != 0) {
      co_await AnswerFailure(socket, failure, clock, head_out, in.bytes, http::kMaxHeadBytes);
      co_return;
    }

    // The body is complete: a multipart/form-data body with a boundary, a positive
    // Content-Length and no Content-Encoding is parsed into a form now, and a body that is not
    // one fails the request.
    // (No temporaries with destructors inside co_await expressions: GCC 12 may destroy them
    // twice.)
    const bool length_framed =
        head.framing.kind == http::BodyKind::kLength && head.framing.length > 0;
    failure.body = http::ParseFormWhileReading(request, length_framed, form);
    if (!failure.body.empty()) {
      failure.status = 400;
      co_await AnswerFailure(socket, failure, clock, head_out, in.bytes, http::kMaxHeadBytes);
      co_return;
    }

    ResetResponse(response);
    try {
      co_await (*env.handler)(request, response);
    } catch (...) {
      // Handlers report failures as answers; one that throws anyway loses its connection.
      co_return;
    }

    const bool takeover = static_cast<bool>(response.takeover);
    // Counted from here, so that a server stopping while this answer is written waits for the
    // task that takes the connection over.
    PendingTakeover pending_takeover(takeover ? env.taken_over : nullptr);
    const bool close = !takeover && (request.close_after || response.close);
    HeadOptions options;
    options.date = clock.Text();
    options.head_request = request.method == "HEAD";
    options.close = close;
    options.keep_alive = !close && !takeover && request.version != "HTTP/1.1";
    WriteResponseHead(response, options, head_out);
    const bool body_follows = BodyFollows(response, options);
    const bool file = body_follows && response.file;
    const std::string_view body =
        body_follows && !file ? std::string_view(response.body) : std::string_view();
    if (!close && !takeover && !file && in.end > in.begin &&
        batch.size() + head_out.size() + body.size() <= kMaxBatchBytes) {
      // The next request is already here: its answer goes out together with this one.
      batch += head_out;
      batch += body;
    } else if (file) {
      if (!co_await Flush(socket, batch)) co_return;
      if (!co_await WriteHeadAndFile(socket, head_out, *response.file)) co_return;
    } else {
      // Held answers, head and body go out in one write; a small body alone is copied behind
      // the head, so that the write has one buffer.
      Gather buffers;
      if (batch.empty() && body.size() <= kCopyBodyBytes) {
        head_out += body;
        buffers = {asio::buffer(head_out)};
      } else {
        buffers = {asio::buffer(batch), asio::buffer(head_out), asio::buffer(body)};
      }
      if (!co_await WriteAll(socket, buffers)) co_return;
      batch.clear();
    }
    response.file.reset();  // lets the file close
    answered = true;

    if (takeover) {
      active.Release();  // a connection handed over no longer counts toward the limit
      HandOver(socket, in, std::move(response.takeover), pending_takeover.Release());
      co_return;
    }
    if (close) {
      co_await LingerClose(socket, in.bytes, http::kMaxHeadBytes);
      co_return;
    }
    if (body_store.capacity() > kKeepCapacity) std::string().swap(body_store);
    // A head of many tiny lines may have grown the header list far past what clients send.
    if (request.headers.capacity() > kKeepHeaderFields) {
      std::vector<http::HeaderField>().swap(request.headers);
    }
    if (request.form != nullptr) {
      request.form = nullptr;
      form = http::MultipartResult{};
    }
  }
}

}  // namespace server
