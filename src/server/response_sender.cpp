#include "server/response_sender.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/word_scan.hpp"
#include "http/media_types.hpp"
#include "server/awaited.hpp"
#include "server/response_writer.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

using Gather = std::array<asio::const_buffer, 3>;

// `version` is "HTTP/1.1": one compare of a word, for every answer.
bool IsHttp11(std::string_view version) {
  return version.size() == 8 && word_scan::Load(version.data()) == word_scan::Load("HTTP/1.1");
}

// Drops the first `n` bytes of `buffers`.
void Consume(Gather& buffers, std::size_t n) {
  for (asio::const_buffer& b : buffers) {
    std::size_t take = std::min(n, b.size());
    b += take;
    n -= take;
  }
}

// Drops from `buffers` what a non-blocking send took: `result` bytes, or minus its error. False
// when the connection failed (any error but a full socket).
bool TakeSent(Gather& buffers, ssize_t result) {
  if (result < 0) return result == -EAGAIN || result == -EWOULDBLOCK;
  Consume(buffers, static_cast<std::size_t>(result));
  return true;
}

// Writes what the socket takes of `buffers` at once, without waiting, and drops it from them.
// False when the connection failed.
bool WriteNow(tcp::socket& socket, Gather& buffers) {
  if (buffers[1].size() == 0 && buffers[2].size() == 0 && buffers[0].size() != 0) {
    // One buffer goes out through send(2) itself, which is cheaper in the kernel than
    // sendmsg(2); on a non-blocking socket Asio's synchronous write would only add its checks and
    // its mapping of errors.
    const ssize_t n =
        ::send(socket.native_handle(), buffers[0].data(), buffers[0].size(), MSG_NOSIGNAL);
    return TakeSent(buffers, n < 0 ? -errno : n);
  }
  error_code ec;
  std::size_t sent = socket.write_some(buffers, ec);
  if (ec) {
    // Comparing error codes is not free: only a failed write pays for it.
    if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
    sent = 0;
  }
  Consume(buffers, sent);
  return true;
}

// Writes `buffers` whole: at once when the socket takes them (the usual case, no wait), else the
// rest asynchronously. `to_write` is copied before the first wait. False when the connection
// failed.
asio::awaitable<bool> WriteAll(tcp::socket& socket, const Gather& to_write) {
  Gather buffers = to_write;
  if (!WriteNow(socket, buffers)) co_return false;
  if (asio::buffer_size(buffers) == 0) co_return true;
  auto [write_ec, n] = co_await asio::async_write(socket, buffers, kTuple);
  co_return !write_ec;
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

}  // namespace

ResponseSender::Step ResponseSender::SendNow(const http::Request& request,
                                             http::Response& response, AfterAnswer after,
                                             bool next_waiting) {
  HeadOptions options;
  options.date = clock_.Text();
  options.head_request = request.method == "HEAD";
  options.close = after == AfterAnswer::kClose;
  options.keep_alive = after == AfterAnswer::kKeepOpen && !IsHttp11(request.version);
  head_.Write(response, options);
  std::string& head = head_.text();
  const bool body_follows = BodyFollows(response, options);
  // A file whose bytes are in memory goes out like a body of text.
  const bool file = body_follows && response.file && response.file->bytes == nullptr;
  if (file) {
    pending_file_ = true;
    return Step::kPending;
  }
  std::string_view body;
  if (body_follows && response.file) {
    body = std::string_view(response.file->bytes, static_cast<std::size_t>(response.file->length));
  } else if (body_follows) {
    body = response.body;
  }
  if (after == AfterAnswer::kKeepOpen && next_waiting &&
      held_.size() + head.size() + body.size() <= kMaxHeldBytes) {
    // The next request is already here: its answer goes out together with this one.
    held_ += head;
    held_ += body;
    response.file.reset();  // lets the file close
    return Step::kDone;
  }
  // Held answers, head and body go out in one write; a small body alone is copied behind the
  // head.
  Gather buffers;
  if (held_.empty() && body.size() <= kCopyBodyBytes) {
    head += body;
    if (batch_ != nullptr && after == AfterAnswer::kKeepOpen && !next_waiting) {
      batch_->Add(socket_.native_handle(), head, &batched_result_);
      return Step::kBatched;
    }
    buffers = {asio::buffer(head)};
  } else {
    buffers = {asio::buffer(held_), asio::buffer(head), asio::buffer(body)};
  }
  if (!WriteNow(socket_, buffers)) return Step::kFailed;
  if (asio::buffer_size(buffers) != 0) {
    pending_ = buffers;
    return Step::kPending;
  }
  held_.clear();
  response.file.reset();
  return Step::kDone;
}

ResponseSender::Step ResponseSender::SettleBatched(http::Response& response) {
  Gather buffers = {asio::buffer(head_.text())};
  const bool ok = batched_result_ == base::SendBatch::kNotSent ? WriteNow(socket_, buffers)
                                                               : TakeSent(buffers, batched_result_);
  if (!ok) return Step::kFailed;
  if (asio::buffer_size(buffers) != 0) {
    pending_ = buffers;
    return Step::kPending;
  }
  response.file.reset();
  return Step::kDone;
}

asio::awaitable<bool> ResponseSender::FinishSend(http::Response& response) {
  if (std::exchange(pending_file_, false)) {
    if (!co_await FlushHeld()) co_return false;
    if (!co_await WriteHeadAndFile(socket_, head_.text(), *response.file)) co_return false;
  } else {
    auto [ec, n] = co_await asio::async_write(socket_, pending_, kTuple);
    pending_ = {};
    if (ec) co_return false;
    held_.clear();
  }
  response.file.reset();  // lets the file close
  co_return true;
}

asio::awaitable<bool> ResponseSender::Send(const http::Request& request, http::Response& response,
                                           AfterAnswer after, bool next_waiting) {
  Step step = SendNow(request, response, after, next_waiting);
  if (step == Step::kBatched) {
    // Handlers posted after the answer joined the batch run after the batch went out.
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    step = SettleBatched(response);
  }
  switch (step) {
    case Step::kDone:
      co_return true;
    case Step::kFailed:
      co_return false;
    case Step::kPending:
    case Step::kBatched:
      break;
  }
  co_return co_await FinishSend(response);
}

asio::awaitable<bool> ResponseSender::FlushHeld() {
  if (held_.empty()) co_return true;
  const Gather buffers = {asio::buffer(held_)};
  const bool ok = co_await WriteAll(socket_, buffers);
  std::string().swap(held_);
  co_return ok;
}

asio::awaitable<bool> ResponseSender::Refuse(const Refusal& refusal) {
  http::Response response;
  response.status = refusal.status;
  response.content_type = http::kTextPlainUtf8;
  response.body = refusal.text;
  HeadOptions options;
  options.date = clock_.Text();
  options.close = true;
  head_.Write(response, options);
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_.text()),
                                               asio::buffer(response.body)};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
  co_return !ec;
}

void ResetResponse(http::Response& response) {
  response.status = 200;
  response.content_type.reset();
  response.content_encoding.clear();
  response.headers.clear();
  response.cookies.clear();
  response.body.clear();
  if (response.body.capacity() > kKeepBodyBytes) std::string().swap(response.body);
  response.file.reset();
  response.close = false;
  response.takeover = nullptr;
}

}  // namespace server
