#include "server/request_reader.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "http/limits.hpp"
#include "http/multipart.hpp"
#include "http/request_form.hpp"
#include "server/awaited.hpp"
#include "work/slow_work_pool.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Header fields whose room is kept between requests; a head of many tiny lines may have grown
// the list far past what clients send.
constexpr std::size_t kKeepHeaderFields = 64;

}  // namespace

ReadEnd RequestReader::Refuse(Refusal refusal) {
  refusal_ = std::move(refusal);
  return ReadEnd::kRefused;
}

ReadEnd RequestReader::ParseHead(http::Request& request) {
  if (in_.end > 0) {
    const std::string_view received(in_.bytes, in_.end);
    head_ = http::ParseRequestHead(received, request);
    if (head_.status == http::HeadStatus::kDone) {
      request.body = {};
      in_.begin = head_.bytes;
      return ReadEnd::kComplete;
    }
    if (head_.status == http::HeadStatus::kFailed) {
      return Refuse({400, http::MalformedHeadText(head_.reason, received)});
    }
  }
  if (in_.end == http::kMaxHeadBytes) return Refuse({431, "Request Header Fields Too Large"});
  return ReadEnd::kNeedMore;
}

bool RequestReader::TryReadNow(http::Request& request, ReadEnd& end) {
  in_.Acquire();
  // recv(2) itself: every request is read here, and the socket is non-blocking, so Asio's
  // synchronous read would only add its checks and its mapping of errors.
  const ssize_t n = ::recv(socket_.native_handle(), in_.bytes, http::kMaxHeadBytes, 0);
  if (n > 0) {
    in_.end = static_cast<std::size_t>(n);
    end = ParseHead(request);
    return true;
  }
  const bool nothing_yet = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  in_.Release();
  // A connection that ends (or fails) before a request begins is closed without an answer.
  end = ReadEnd::kGone;
  return !nothing_yet;
}

asio::awaitable<ReadEnd> RequestReader::ReadMore(http::Request& request) {
  in_.Acquire();
  if (in_.end == 0) {
    // Between requests: try the read at once; when nothing is there yet, wait for the next
    // bytes without holding a block. (Readiness is awaited only after a read found nothing, so
    // no earlier readiness can be missed.)
    ReadEnd end;
    if (TryReadNow(request, end)) co_return end;
    auto [wait_ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
    co_return wait_ec ? ReadEnd::kGone : ReadEnd::kNeedMore;
  }
  const asio::mutable_buffer room =
      asio::buffer(in_.bytes + in_.end, http::kMaxHeadBytes - in_.end);
  auto [ec, n] = co_await socket_.async_read_some(room, kTuple);
  if (ec == asio::error::eof) {
    co_return Refuse(
        {400, http::MalformedHeadText("unexpected EOF", std::string_view(in_.bytes, in_.end))});
  }
  if (ec) co_return Refuse(RefusalOfReadError(ec));
  in_.end += n;
  co_return ParseHead(request);
}

asio::awaitable<ReadEnd> RequestReader::ReadBody(http::Request& request) {
  return body_.Read(socket_, in_, head_.bytes, head_.framing, request, refusal_);
}

ReadEnd RequestReader::ParseForm(http::Request& request) {
  // A multipart/form-data body with a boundary, a positive Content-Length and no
  // Content-Encoding is parsed into a form now, and a body that is not one fails the request.
  const bool length_framed =
      head_.framing.kind == http::BodyKind::kLength && head_.framing.length > 0;
  if (http::ParseFormWhileReading(request, length_framed, form_) == http::FormStatus::kFailed) {
    return Refuse({400, http::UnreadableFormText(form_.reason)});
  }
  return ReadEnd::kComplete;
}

bool RequestReader::FormTakesLong(const http::Request& request) const {
  return request.body.size() > work::kInlineWorkBytes &&
         http::IsMultipartFormData(request.Header("Content-Type").value_or(""));
}

asio::awaitable<ReadEnd> RequestReader::ParseFormOffThread(http::Request& request) {
  // Nothing else touches the reader while its connection's task waits here.
  co_return co_await work::SlowWorkPool().Run([this, &request] { return ParseForm(request); });
}

void RequestReader::EndRequest(http::Request& request) {
  body_.Trim();
  if (request.headers.capacity() > kKeepHeaderFields) {
    std::vector<http::HeaderField>().swap(request.headers);
  }
  if (request.form != nullptr) {
    request.form = nullptr;
    form_ = http::MultipartResult{};
  }
}

}  // namespace server
