// The request handed to the router and the response it fills in.
//
// The connection that reads a request owns the bytes behind every view in `Request`: they stay
// valid until the response to that request has been written, and no longer. Anything that keeps a
// text beyond its request copies it first.
//
// Errors in this layer (the socket-free protocol cores): every parser returns a [[nodiscard]]
// result holding a status enum that says how it ended and, when it failed, a fixed `reason` text;
// the layer that reads the socket turns a failure into its answer. No empty text means success.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {
struct Takeover;  // server/handlers.hpp: run by the server, only carried by a response here
}  // namespace server

namespace http {

struct MultipartForm;  // http/multipart.hpp

// One header line as received: the name as sent, the value with surrounding spaces removed.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

struct Request {
  std::string_view method;           // as sent, e.g. "GET"
  std::string_view target;           // as sent, e.g. "/api/web/?x=1"
  std::string_view version;          // "HTTP/1.1" or "HTTP/1.0"
  std::vector<HeaderField> headers;  // in the order received
  std::string_view body;             // the complete body (chunked bodies already joined)
  bool close_after = false;          // the connection closes after this request's answer
  // The form parsed while the body was read (multipart/form-data with a boundary, a positive
  // Content-Length and no Content-Encoding), else null.
  const MultipartForm* form = nullptr;

  // The value of the first header named `name` (ASCII letter case ignored), if any.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// A response body sent from an open file, instead of `Response::body`: with sendfile, or from
// `bytes` when the sender keeps the file's contents in memory.
struct FileBody {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<const void> keep_open;  // holds the file open until the answer is written
  // Null, or the `length` bytes of the file at `offset`, kept alive by `keep_open`: the server
  // then writes them behind the head in one call instead of sending from the file.
  const char* bytes = nullptr;
};

// A text that is set or not. Unsetting keeps the room it had, so that a response reused for the
// next request on its connection sets the same header again without allocating.
class OptionalText {
 public:
  OptionalText& operator=(std::string_view text) {
    text_.assign(text);
    set_ = true;
    return *this;
  }
  bool has_value() const { return set_; }
  explicit operator bool() const { return set_; }
  const std::string& operator*() const { return text_; }
  const std::string* operator->() const { return &text_; }
  void reset() {
    text_.clear();
    set_ = false;
  }
  friend bool operator==(const OptionalText& a, std::string_view b) {
    return a.set_ && a.text_ == b;
  }

 private:
  std::string text_;
  bool set_ = false;
};

struct Response {
  int status = 200;
  OptionalText content_type;     // none set: defaulted by the writer when a body goes out
  std::string content_encoding;  // empty: no Content-Encoding header
  std::vector<std::pair<std::string, std::string>> headers;  // other headers, in the order set
  std::vector<std::string> cookies;                          // complete Set-Cookie values
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of `body`; its length is Content-Length
  bool close = false;            // close the connection after this answer
  // Set by a WebSocket handshake: the new owner of the connection once this answer went out.
  std::shared_ptr<const server::Takeover> takeover;

  // Appends a header (name as given; the writer writes it in canonical form).
  void AddHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  // Sets a header: replaces the first one of that name (letter case ignored), else appends.
  void SetHeader(std::string_view name, std::string value);
  // The value of the first header of that name set so far (letter case ignored), if any.
  const std::string* FindHeader(std::string_view name) const;
  // The length the body has (file or text), whether or not it is written.
  std::uint64_t BodyLength() const { return file ? file->length : body.size(); }
};

}  // namespace http
