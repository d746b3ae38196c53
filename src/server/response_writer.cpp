#include "server/response_writer.hpp"

#include <charconv>

#include "server/reason_phrases.hpp"

namespace server {
namespace {

constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

void AppendNumber(std::string& out, std::uint64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Appends `value` with CR and LF turned into spaces.
void AppendValue(std::string& out, std::string_view value) {
  std::size_t start = out.size();
  out.append(value);
  // The usual case, by two quick scans (memchr) rather than a loop over every byte.
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    return;
  }
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void AppendField(std::string& out, std::string_view canonical_name, std::string_view value) {
  out.append(canonical_name);
  out += ": ";
  AppendValue(out, value);
  out += "\r\n";
}

}  // namespace

bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool BodyFollows(const Response& response, const HeadOptions& options) {
  return !options.head_request && !StatusHasNoBody(response.status);
}

void AppendCanonicalName(std::string& out, std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '\r' || c == '\n') {
      c = ' ';
    }
    out += c;
    upper = c == '-';
  }
}

void WriteResponseHead(const Response& response, const HeadOptions& options, std::string& out) {
  out.clear();
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<std::uint64_t>(response.status < 0 ? 0 : response.status));
  out += ' ';
  out.append(ReasonPhrase(response.status));
  out += "\r\n";
  AppendField(out, "Date", options.date);

  const std::uint64_t length = response.BodyLength();
  if (response.content_type) {
    AppendField(out, "Content-Type", *response.content_type);
  } else if (length > 0) {
    AppendField(out, "Content-Type", kDefaultContentType);
  }
  if (!response.content_encoding.empty()) {
    AppendField(out, "Content-Encoding", response.content_encoding);
  }
  // Without a body on the wire, Content-Length still tells the length the body has (for HEAD,
  // the length a GET would get), but only when there is one (RFC 9110 8.6).
  if (BodyFollows(response, options) || length > 0) {
    out += "Content-Length: ";
    AppendNumber(out, length);
    out += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    AppendCanonicalName(out, name);
    out += ": ";
    AppendValue(out, value);
    out += "\r\n";
  }
  for (const std::string& cookie : response.cookies) AppendField(out, "Set-Cookie", cookie);
  if (options.close) {
    out += "Connection: close\r\n";
  } else if (options.keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

void WriteOverLimitAnswer(std::string_view date, std::string& out) {
  constexpr std::string_view kBody =
      "The connection cannot be served because Server.Concurrency limit exceeded";
  out.clear();
  out += "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n";
  AppendField(out, "Date", date);
  out += "Content-Type: text/plain\r\nContent-Length: ";
  AppendNumber(out, kBody.size());
  out += "\r\n\r\n";
  out.append(kBody);
}

}  // namespace server
