// Reading the body of a request whose head has been read: Content-Length or chunked, within
// http::kMaxBodyBytes, with the interim answer to "Expect: 100-continue".
//
// This is the one place where a body's bytes are read and where the memory behind
// `Request::body` is decided: a body that fits beside its head stays in the read block (no copy,
// no allocation); any other goes to one of the reader's stores, which keep their room between
// requests up to kKeepStoreBytes. The memory a store holds follows the bytes received, not the
// length announced: a Content-Length body grows its store as it arrives (body_store.hpp), a
// chunked one as its chunks are decoded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>

#include "http/http_message.hpp"
#include "http/request_head.hpp"
#include "server/body_store.hpp"
#include "server/read_buffer.hpp"
#include "server/read_outcome.hpp"

namespace server {

class BodyReader {
 public:
  // A store grown past this is given back after its request, so an idle connection stays small.
  static constexpr std::size_t kKeepStoreBytes = 64 * 1024;

  // Reads the body `framing` announced for the head at in.bytes[0, head_end), sets
  // `request.body` to it and leaves in.begin at the first byte after it; bytes read past a
  // chunked body stay in `in` for the next request. kComplete, kRefused (with `refusal` set: 413
  // over the bound, 400 for a malformed chunked body or an early end, 408 or 502 for a failed
  // read) or kGone (the interim answer could not be written).
  boost::asio::awaitable<ReadEnd> Read(boost::asio::ip::tcp::socket& socket, ReadBuffer& in,
                                       std::size_t head_end, const http::BodyFraming& framing,
                                       http::Request& request, Refusal& refusal);

  // Gives back a store grown past kKeepStoreBytes; only between requests.
  void Trim();

 private:
  boost::asio::awaitable<ReadEnd> ReadLength(boost::asio::ip::tcp::socket& socket, ReadBuffer& in,
                                             std::size_t head_end, const http::BodyFraming& framing,
                                             http::Request& request, Refusal& refusal);
  boost::asio::awaitable<ReadEnd> ReadChunked(boost::asio::ip::tcp::socket& socket, ReadBuffer& in,
                                              std::size_t head_end,
                                              const http::BodyFraming& framing,
                                              http::Request& request, Refusal& refusal);

  // Bodies that do not fit beside their head in the read block: Content-Length, chunked.
  BodyStore length_store_;
  std::string store_;
};

}  // namespace server
