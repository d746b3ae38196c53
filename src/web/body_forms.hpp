// The body forms besides JSON, and the undoing of a Content-Encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/http_message.hpp"
#include "web/body_fields.hpp"
#include "web/error.hpp"

namespace web {

// application/x-www-form-urlencoded; the body is read as received (no Content-Encoding).
Error DecodeUrlEncodedBody(const server::Request& request, BodyFields fields);
// multipart/form-data: the form parsed while reading, or parsed here from the body.
Error DecodeMultipartBody(const server::Request& request, BodyFields fields);
// text/xml, application/xml: the Content-Encoding is undone first.
Error DecodeXmlBody(const server::Request& request, BodyFields fields);

// A body with its Content-Encoding undone. `text` views either the request's body or `storage`;
// a move keeps it pointing at the moved storage.
struct UndoneBody {
  std::string storage;
  std::string_view text;
  Error error;  // present when the undone body would pass the body size limit (413)

  UndoneBody() = default;
  UndoneBody(UndoneBody&& other) noexcept { *this = std::move(other); }
  UndoneBody& operator=(UndoneBody&& other) noexcept {
    bool in_storage = other.text.data() == other.storage.data();
    storage = std::move(other.storage);
    text = in_storage ? std::string_view(storage) : other.text;
    error = std::move(other.error);
    return *this;
  }
};
// Undoes the codings listed in `content_encoding` (gzip, deflate, br/brotli) in order. A coding
// that fails leaves the failure's text as the body, so that the decoding after it fails.
UndoneBody UndoContentEncoding(std::string_view content_encoding, std::string_view body);

}  // namespace web
