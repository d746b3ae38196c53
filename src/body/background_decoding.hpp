// Decoding of an account request body away from the I/O thread when it may take long.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "body/body_fields.hpp"
#include "http/http_message.hpp"
#include "web/error.hpp"

namespace body {

// Decodes as DecodeBody does, with the same results. A body larger than work::kInlineWorkBytes,
// or one with a Content-Encoding (a few bytes may expand to megabytes), is decoded on the
// slow-work pool while the calling coroutine is suspended; its I/O thread serves other
// connections meanwhile, and the coroutine resumes on its own executor. Other bodies are decoded
// at once. `request` and `fields` must outlive the co_await.
boost::asio::awaitable<web::Error> DecodeBodyInBackground(const http::Request& request,
                                                          BodyFields fields);

}  // namespace body
