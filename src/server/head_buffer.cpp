/*
 * Compares what a response head depends on with what the last one was written from, and rewrites
 * the text only on a difference. Write compares the key first, then the date and content type
 * bytes. After writing a plain head it stores all three for the next call.
 */
#include "server/head_buffer.hpp"

#include <cstring>

#include "base/word_scan.hpp"

namespace server {

HeadBuffer::Key HeadBuffer::KeyOf(const http::Response& response, const HeadOptions& options) {
  Key key;
  key.status = response.status;
  key.length = response.BodyLength();
  key.head_request = options.head_request;
  key.close = options.close;
  key.keep_alive = options.keep_alive;
  // Tells an absent content type from an empty one, as both compare with size 0.
  key.has_content_type = response.content_type.has_value();
  return key;
}

void HeadBuffer::Write(const http::Response& response, const HeadOptions& options) {
  // Only these parts of a response and its options go into its head (WriteResponseHead).
  const std::string_view content_type =
      response.content_type ? std::string_view(*response.content_type) : std::string_view();
  // The size checks also bound the fixed-length compares and copies below; a 65-byte type is never
  // remembered.
  const bool plain =
      response.headers.empty() && response.cookies.empty() && response.content_encoding.empty() &&
      options.date.size() == http::kHttpDateLength && content_type.size() <= kRememberedTypeBytes;
  const Key key = KeyOf(response, options);
  if (plain && remembered_ && key == key_ &&
      word_scan::Equal(options.date.data(), date_, sizeof date_) &&
      content_type.size() == content_type_size_ &&
      word_scan::Equal(content_type.data(), content_type_, content_type.size())) {
    // Cuts off a body the caller appended: 120 head bytes plus 500 become 120 again.
    text_.resize(head_size_);
    return;
  }
  WriteResponseHead(response, options, text_);
  // A head that is not plain has replaced the text, so the old key must stop matching.
  remembered_ = plain;
  if (!plain) return;
  head_size_ = text_.size();
  key_ = key;
  content_type_size_ = content_type.size();
  if (!content_type.empty()) std::memcpy(content_type_, content_type.data(), content_type.size());
  std::memcpy(date_, options.date.data(), sizeof date_);
}

}  // namespace server
