#include "server/response_writer.hpp"

#include <charconv>
#include <cstring>

#include "http/media_types.hpp"
#include "http/reason_phrases.hpp"

namespace server {
namespace {

// Room for the fixed parts of a field line: ": " and CRLF.
constexpr std::size_t kFieldOverhead = 4;
// Room for a decimal number of up to 64 bits.
constexpr std::size_t kNumberRoom = 20;

// Writes into room reserved beforehand, so that no piece checks capacity or calls out of line for
// the short constant texts that make up most of a head.
class HeadCursor {
 public:
  explicit HeadCursor(char* at) : at_(at) {}
  char* at() const { return at_; }

  void Put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  // A literal: its length is known here, and the copy becomes a few moves.
  template <std::size_t N>
  void Put(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void Put(char c) { *at_++ = c; }
  void PutNumber(std::uint64_t v) { at_ = std::to_chars(at_, at_ + kNumberRoom, v).ptr; }
  // Three digits without a conversion's digit count, for every code a handler sets; a negative
  // one goes out as 0.
  void PutStatus(int status) {
    if (status >= 100 && status <= 999) {
      at_[0] = static_cast<char>('0' + status / 100);
      at_[1] = static_cast<char>('0' + status / 10 % 10);
      at_[2] = static_cast<char>('0' + status % 10);
      at_ += 3;
    } else {
      PutNumber(static_cast<std::uint64_t>(status < 0 ? 0 : status));
    }
  }
  // `value` with CR and LF written as spaces.
  void PutValue(std::string_view value) {
    char* start = at_;
    Put(value);
    if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
      return;
    }
    for (char* p = start; p < at_; ++p) {
      if (*p == '\r' || *p == '\n') *p = ' ';
    }
  }
  template <std::size_t N>
  void PutField(const char (&canonical_name)[N], std::string_view value) {
    Put(canonical_name);
    Put(": ");
    PutValue(value);
    Put("\r\n");
  }
  void PutCanonicalName(std::string_view name) {
    bool upper = true;
    for (char c : name) {
      if (upper && c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (!upper && c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      } else if (c == '\r' || c == '\n') {
        c = ' ';
      }
      *at_++ = c;
      upper = c == '-';
    }
  }

 private:
  char* at_;
};

// Gives `out` at least `bound` writable bytes from its start and returns a cursor there; Finish
// cuts it to what was written. Reused buffers keep their capacity, so this rarely allocates.
HeadCursor Begin(std::string& out, std::size_t bound) {
  if (out.size() < bound) out.resize(bound);
  return HeadCursor(out.data());
}

void Finish(std::string& out, const HeadCursor& cursor) {
  out.resize(static_cast<std::size_t>(cursor.at() - out.data()));
}

}  // namespace

bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool BodyFollows(const http::Response& response, const HeadOptions& options) {
  return !options.head_request && !StatusHasNoBody(response.status);
}

void WriteResponseHead(const http::Response& response, const HeadOptions& options,
                       std::string& out) {
  const std::string_view reason = http::ReasonPhrase(response.status);
  const std::uint64_t length = response.BodyLength();
  const bool length_line = BodyFollows(response, options) || length > 0;
  std::string_view content_type;
  if (response.content_type) {
    content_type = *response.content_type;
  } else if (length > 0) {
    content_type = http::kTextPlainUtf8;
  }

  // An upper bound of what follows, piece by piece in the order written.
  std::size_t bound = sizeof "HTTP/1.1 " + kNumberRoom + 1 + reason.size() + 2;
  bound += sizeof "Date" + kFieldOverhead + options.date.size();
  bound += sizeof "Content-Type" + kFieldOverhead + content_type.size();
  if (!response.content_encoding.empty()) {
    bound += sizeof "Content-Encoding" + kFieldOverhead + response.content_encoding.size();
  }
  if (length_line) bound += sizeof "Content-Length" + kFieldOverhead + kNumberRoom;
  for (const auto& [name, value] : response.headers) {
    bound += name.size() + kFieldOverhead + value.size();
  }
  for (const std::string& cookie : response.cookies) {
    bound += sizeof "Set-Cookie" + kFieldOverhead + cookie.size();
  }
  bound += sizeof "Connection: keep-alive\r\n" + 2;

  HeadCursor cursor = Begin(out, bound);
  cursor.Put("HTTP/1.1 ");
  cursor.PutStatus(response.status);
  cursor.Put(' ');
  cursor.Put(reason);
  cursor.Put("\r\n");
  // The date and the default type are this server's own texts, without CR or LF.
  cursor.Put("Date: ");
  cursor.Put(options.date);
  cursor.Put("\r\n");
  if (response.content_type) {
    cursor.PutField("Content-Type", content_type);
  } else if (length > 0) {
    cursor.Put("Content-Type: ");
    cursor.Put(http::kTextPlainUtf8);
    cursor.Put("\r\n");
  }
  if (!response.content_encoding.empty()) {
    cursor.PutField("Content-Encoding", response.content_encoding);
  }
  // Without a body on the wire, Content-Length still tells the length the body has (for HEAD,
  // the length a GET would get), but only when there is one (RFC 9110 8.6).
  if (length_line) {
    cursor.Put("Content-Length: ");
    cursor.PutNumber(length);
    cursor.Put("\r\n");
  }
  for (const auto& [name, value] : response.headers) {
    cursor.PutCanonicalName(name);
    cursor.Put(": ");
    cursor.PutValue(value);
    cursor.Put("\r\n");
  }
  for (const std::string& cookie : response.cookies) cursor.PutField("Set-Cookie", cookie);
  if (options.close) {
    cursor.Put("Connection: close\r\n");
  } else if (options.keep_alive) {
    cursor.Put("Connection: keep-alive\r\n");
  }
  cursor.Put("\r\n");
  Finish(out, cursor);
}

void WriteOverLimitAnswer(std::string_view date, std::string& out) {
  constexpr std::string_view kBody =
      "The connection cannot be served because Server.Concurrency limit exceeded";
  HeadCursor cursor = Begin(out, 160 + date.size() + kBody.size());
  cursor.Put("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n");
  cursor.PutField("Date", date);
  cursor.Put("Content-Type: text/plain\r\nContent-Length: ");
  cursor.PutNumber(kBody.size());
  cursor.Put("\r\n\r\n");
  cursor.Put(kBody);
  Finish(out, cursor);
}

}  // namespace server
