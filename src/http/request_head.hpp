// The request head reader: request line, header lines, and the framing of the body.
//
// A pure function over the bytes received so far, with no socket and no allocation beyond the
// caller's header vector. Call it again with more bytes after kNeedMore; each call parses from
// the start, so the outcome for a given input never depends on how it arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_message.hpp"

namespace http {

enum class HeadStatus {
  kNeedMore,  // the head is not complete yet; nothing wrong so far
  kDone,      // the head is complete and well formed
  kFailed,    // the head cannot be read; `reason` says why
};

enum class BodyKind {
  kNone,     // no body
  kLength,   // Content-Length bytes follow
  kChunked,  // chunked transfer coding (RFC 9112 7.1)
};

struct BodyFraming {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;      // kLength: the declared length (may exceed any limit)
  bool expect_continue = false;  // "Expect: 100-continue" was sent in an HTTP/1.1 request
};

struct [[nodiscard]] HeadResult {
  HeadStatus status = HeadStatus::kNeedMore;
  std::size_t bytes = 0;    // kDone: bytes of the head, the empty line that ends it included
  std::string_view reason;  // kFailed: a fixed text, e.g. "unsupported http request version"
  BodyFraming framing;      // kDone
};

// Parses the request head at the start of `input`. On kDone, sets `request.method`, `target`,
// `version`, `headers` (cleared first, its capacity kept) and `close_after`, all views into
// `input`, which must outlive their use. On other outcomes `request` holds partial views that
// mean nothing. Empty lines before the request line are skipped (RFC 9112 2.2); a bare LF ends a
// line as CRLF does.
HeadResult ParseRequestHead(std::string_view input, Request& request);

// ParseRequestHead without its shortcut for the usual head (request line and header lines of
// plain bytes, each ended by CRLF): the same outcome and views for every input, more slowly.
HeadResult ParseRequestHeadInFull(std::string_view input, Request& request);

// The body of the 400 answer to a head that cannot be read: "error when reading request
// headers: " + reason + ". Buffer size=" + bytes received + ", contents: " + the bytes quoted
// (when more than 400, the first 200 and the last 200 quoted and joined by "...").
std::string MalformedHeadText(std::string_view reason, std::string_view received);

// Appends `bytes` as one double-quoted string with backslash escapes: printable ASCII and valid
// UTF-8 as they are, \" \\ \a \b \f \n \r \t \v, \xNN for other bytes, \uNNNN for non-printable
// C1 and line/paragraph separators.
void AppendQuoted(std::string& out, std::string_view bytes);

}  // namespace http
