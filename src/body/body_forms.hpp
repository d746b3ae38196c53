// The body forms besides JSON, and the undoing of a Content-Encoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "body/body_fields.hpp"
#include "http/http_message.hpp"
#include "web/error.hpp"

namespace body {

// Each decoder fills the fields its body names (all empty on entry) and leaves the others as they
// are. A failure is a plain error (500) unless said otherwise; the fields are then unspecified.
// Pure functions of the request: safe to call from any thread.

// application/x-www-form-urlencoded, read as received (a Content-Encoding is not undone). Pairs
// are joined by "&", percent-decoded with "+" as a space; a "%" without two hex digits after it
// stays as it is. In a name, "[" before anything but "]" becomes "." and then all brackets go
// ("a[]" is "a"); a name ending in "[" is ignored. A name fills the field whose form name it
// equals, letter case ignored; dotted and unknown names are ignored; the last value counts.
// Never fails.
web::Error DecodeUrlEncodedBody(const http::Request& request, BodyFields fields);

// multipart/form-data: the form parsed while reading (`request.form`), else the body parsed here.
// Parts that are not files fill fields as URL-encoded pairs do, without the bracket rewriting.
// Failures, in the order tested: no boundary in the Content-Type ("request Content-Type has bad
// boundary or is not multipart/form-data"); a Content-Encoding other than "gzip" ("unsupported
// Content-Encoding: " + the value quoted); gzip that cannot be undone ("cannot gunzip request
// body: " + reason), or whose output passes the body limit (status 413 "Request Entity Too
// Large"); an empty body ("form size must be greater than 0. Given 0"); a body that is not a form
// ("cannot read multipart/form-data body: " + reason).
web::Error DecodeMultipartBody(const http::Request& request, BodyFields fields);

// text/xml, application/xml, after UndoContentEncoding (its 413 is returned as it is). One root
// element of any name; each child of the root named exactly as a field's form name fills it with
// its own character data (the last such child counts). Deeper elements and attributes are
// ignored. A DOCTYPE may declare entities, but a reference to a declared general entity fails
// where and as one to an undeclared entity does in a document without an external DTD, so no
// entity ever expands; no external entity or DTD is read. Failures: a blank body ("failed to
// unmarshal: EOF"); a document that is not well-formed, refers to a declared entity, or whose
// elements nest more than 256 deep ("failed to unmarshal: syntax error on line L, column C: " +
// the reason, such as "undefined entity").
web::Error DecodeXmlBody(const http::Request& request, BodyFields fields);

// A body with its Content-Encoding undone. `text` views either the request's body or `storage`;
// a move keeps it pointing at the moved storage.
struct [[nodiscard]] UndoneBody {
  std::string storage;
  std::string_view text;
  web::Error error;  // present when the undone body would pass the body size limit (413)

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
// Undoes the codings listed in `content_encoding` (gzip, deflate, br/brotli; names compared
// exactly, leading spaces of each comma-separated item dropped) in the order listed. An unknown
// item stops: alone, it leaves the body as received; after known ones, their output stands; in
// first place of several, the body becomes empty. A coding that fails leaves "<name>: " + its
// reason as the body, so that the decoding after it fails. An output that would pass
// http::kMaxBodyBytes, or outputs that add up past http::kMaxDecodedBytesAllCodings, stop at
// once with `error` set to 413 "Request Entity Too Large" and an empty text; no buffer grows past
// the first bound. `text` may view `body`, which must outlive it.
UndoneBody UndoContentEncoding(std::string_view content_encoding, std::string_view body);

}  // namespace body
