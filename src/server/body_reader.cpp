#include "server/body_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <string_view>

#include "http/chunked_body.hpp"
#include "http/limits.hpp"
#include "server/awaited.hpp"
#include "server/response_writer.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A chunked body is read into the room behind its head when at least this much of the block is
// left; otherwise into a block-sized carry buffer.
constexpr std::size_t kMinChunkedRoom = 1024;

Refusal TooLarge() { return {413, "Request Entity Too Large"}; }

}  // namespace

asio::awaitable<ReadEnd> BodyReader::Read(tcp::socket& socket, ReadBuffer& in, std::size_t head_end,
                                          const http::BodyFraming& framing, http::Request& request,
                                          Refusal& refusal) {
  // Not a coroutine itself: the awaited step is the only frame.
  if (framing.kind == http::BodyKind::kLength) {
    return ReadLength(socket, in, head_end, framing, request, refusal);
  }
  return ReadChunked(socket, in, head_end, framing, request, refusal);
}

asio::awaitable<ReadEnd> BodyReader::ReadLength(tcp::socket& socket, ReadBuffer& in,
                                                std::size_t head_end,
                                                const http::BodyFraming& framing,
                                                http::Request& request, Refusal& refusal) {
  char* const buf = in.bytes;
  const std::size_t have = in.end - head_end;
  if (framing.expect_continue && have < framing.length) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinueAnswer), kTuple);
    if (ec) co_return ReadEnd::kGone;
  }
  if (framing.length > http::kMaxBodyBytes) {
    refusal = TooLarge();
    co_return ReadEnd::kRefused;
  }
  const std::size_t length = static_cast<std::size_t>(framing.length);
  error_code ec;
  if (have >= length) {
    request.body = std::string_view(buf + head_end, length);
  } else if (head_end + length <= http::kMaxHeadBytes) {
    // Small bodies are read into the block beside the head: no copy, no allocation.
    auto [read_ec, n] = co_await asio::async_read(
        socket, asio::buffer(buf + in.end, head_end + length - in.end), kTuple);
    ec = read_ec;
    in.end += n;
    request.body = std::string_view(buf + head_end, length);
  } else {
    // The length is only announced: the store grows with what arrives, so that a peer that
    // announces megabytes and sends a byte holds a few kilobytes.
    length_store_.Start(length);
    length_store_.Append(std::string_view(buf + head_end, have));
    in.end = head_end;
    for (std::span<char> room = length_store_.Room(); !room.empty();
         room = length_store_.Room()) {
      auto [read_ec, n] =
          co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      length_store_.Filled(n);
      if (read_ec) {
        ec = read_ec;
        break;
      }
    }
    request.body = length_store_.View();
  }
  in.begin = head_end + std::min(length, in.end - head_end);
  if (ec) {
    refusal = RefusalOfBodyReadError(ec);
    co_return ReadEnd::kRefused;
  }
  co_return ReadEnd::kComplete;
}

asio::awaitable<ReadEnd> BodyReader::ReadChunked(tcp::socket& socket, ReadBuffer& in,
                                                 std::size_t head_end,
                                                 const http::BodyFraming& framing,
                                                 http::Request& request, Refusal& refusal) {
  char* const buf = in.bytes;
  store_.clear();
  request.body = {};
  http::ChunkedDecoder decoder;
  http::ChunkedDecoder::Result r =
      decoder.Feed(std::string_view(buf + head_end, in.end - head_end), store_);
  in.begin = head_end + r.consumed;
  if (r.status == http::ChunkedDecoder::Status::kNeedMore) {
    if (framing.expect_continue) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinueAnswer), kTuple);
      if (ec) co_return ReadEnd::kGone;
    }
    // Everything after the head was used: that room is free for the rest of the body, unless
    // the head left too little of it.
    in.end = head_end;
    const bool in_buf = http::kMaxHeadBytes - head_end >= kMinChunkedRoom;
    if (!in_buf) in.carry.assign(http::kMaxHeadBytes, '\0');
    char* scratch = in_buf ? buf + head_end : in.carry.data();
    const std::size_t scratch_size = in_buf ? http::kMaxHeadBytes - head_end : in.carry.size();
    std::size_t read = 0;
    while (r.status == http::ChunkedDecoder::Status::kNeedMore) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch, scratch_size), kTuple);
      if (ec) {
        refusal = RefusalOfBodyReadError(ec);
        co_return ReadEnd::kRefused;
      }
      read = n;
      r = decoder.Feed(std::string_view(scratch, n), store_);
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
    refusal = TooLarge();
    co_return ReadEnd::kRefused;
  }
  if (r.status == http::ChunkedDecoder::Status::kFailed) {
    refusal = {400, std::string(r.reason)};
    co_return ReadEnd::kRefused;
  }
  request.body = store_;
  co_return ReadEnd::kComplete;
}

void BodyReader::Trim() {
  if (store_.capacity() > kKeepStoreBytes) std::string().swap(store_);
  length_store_.Shrink(kKeepStoreBytes);
}

}  // namespace server
