// The buffer an answer's head is written into, which skips the writing when the head would be
// the one it holds already: a busy connection mostly gets the same answer many times a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_date.hpp"
#include "http/http_message.hpp"
#include "server/response_writer.hpp"

namespace server {

class HeadBuffer {
 public:
  // Makes text() the head of `response` under `options`, as WriteResponseHead writes it. The
  // caller may append to text() (a body behind its head), but not change what Write left.
  void Write(const http::Response& response, const HeadOptions& options);

  std::string& text() { return text_; }

 private:
  // What a head without other headers, cookies or content coding is made of.
  struct Key {
    int status = 0;
    std::uint64_t length = 0;
    bool head_request = false;
    bool close = false;
    bool keep_alive = false;
    bool has_content_type = false;
    bool operator==(const Key&) const = default;
  };
  static Key KeyOf(const http::Response& response, const HeadOptions& options);

  // Content types up to this long are remembered; in a room of their own, since a sender lives
  // only while its connection is busy and must not allocate for this.
  static constexpr std::size_t kRememberedTypeBytes = 64;

  std::string text_;
  // When `remembered_`, the first `head_size_` bytes of text_ are the head of `key_` with the
  // first `content_type_size_` bytes of `content_type_` and with `date_`.
  bool remembered_ = false;
  std::size_t head_size_ = 0;
  Key key_;
  std::size_t content_type_size_ = 0;
  char content_type_[kRememberedTypeBytes];
  char date_[http::kHttpDateLength];
};

}  // namespace server
