// Decoding of an account request body away from the I/O thread when it may take long.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "body/body_fields.hpp"
#include "http/http_message.hpp"
#include "web/error.hpp"

namespace body {

// Bodies up to this size, with no Content-Encoding, are decoded at once on the calling thread:
// the slowest form decodes about 40 MB/s, so that is at most about 0.4 ms, while handing the work
// to a pool thread and back costs about 30 us of latency and two thread wake-ups, more than
// decoding a typical body of a few hundred bytes.
inline constexpr std::size_t kInlineDecodeBytes = 16 * 1024;

// Decodes as DecodeBody does, with the same results. A body larger than kInlineDecodeBytes, or
// one with a Content-Encoding (a few bytes may expand to megabytes), is decoded on the slow-work
// pool while the calling coroutine is suspended; its I/O thread serves other connections
// meanwhile, and the coroutine resumes on its own executor. `request` and `fields` must outlive
// the co_await.
boost::asio::awaitable<web::Error> DecodeBodyInBackground(const http::Request& request,
                                                          BodyFields fields);

}  // namespace body
