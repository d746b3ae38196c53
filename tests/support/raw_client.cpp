#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ascii.hpp"

namespace testing_support {
namespace {

using ascii::EqualsIgnoreCase;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Gives the first match when a name is repeated; CountHeader shows whether there are more.
std::optional<std::string> RawResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

int RawResponse::CountHeader(std::string_view name) const {
  int count = 0;
  for (const auto& [n, v] : headers) count += EqualsIgnoreCase(n, name);
  return count;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds receive_timeout,
                     int receive_buffer)
    : receive_timeout_(receive_timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connecting because the TCP window scale is settled in the handshake; a small buffer
  // makes the server's writes back up sooner.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::FillUntil(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    // Rounding up makes 0.4 ms left a 1 ms wait rather than a busy loop of zero waits. A deadline
    // passed by 0.4 ms rounds to 0, so poll still looks once without waiting.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    // Readiness from poll is no guarantee, so the read must not block past the deadline; finding
    // nothing goes back to poll with the time that is left.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // An orderly end and an error such as a reset both count as closed, while the timeout above
    // leaves peer_closed_ alone.
    if (n <= 0) {
      peer_closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string RawClient::Take(std::size_t n) {
  n = std::min(n, pending_.size());
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string RawClient::ReadSome() {
  if (pending_.empty()) Fill();
  std::string out;
  out.swap(pending_);
  return out;
}

// Returns fewer than n bytes when no more arrive, so callers should check the size.
std::string RawClient::ReadExactly(std::size_t n) {
  while (pending_.size() < n && Fill()) {
  }
  return Take(n);
}

// Nothing leaves pending_ until the whole response is there, so a nullopt keeps the bytes received
// so far.
std::optional<RawResponse> RawClient::ReadResponse(bool no_body) {
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  head_end += 4;
  RawResponse response;
  // Keeps the last header's CRLF but drops the blank line: for "HTTP/1.1 200 OK", "A: b" and the
  // blank line, head_end is 25 and the view has 23 characters. It points into pending_, so parsing
  // must finish before the body loop below can fill and reallocate it.
  std::string_view head(pending_.data(), head_end - 2);
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  head.remove_prefix(line_end + 2);
  std::size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  response.version = std::string(status_line.substr(0, sp1));
  std::string_view rest = status_line.substr(sp1 + 1);
  std::size_t sp2 = rest.find(' ');
  response.status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
  if (sp2 != std::string_view::npos) response.reason = std::string(rest.substr(sp2 + 1));
  while (!head.empty()) {
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(Trim(line.substr(colon + 1))));
  }
  // Without a Content-Length the body is taken as empty, and whatever follows the head, chunked
  // data for instance, stays in pending_ for the next read.
  std::size_t body_length = 0;
  bool bodiless = no_body || (response.status >= 100 && response.status < 200) ||
                  response.status == 204 || response.status == 304;
  if (auto length = response.Header("Content-Length"); length && !bodiless) {
    body_length = std::strtoull(length->c_str(), nullptr, 10);
  }
  while (pending_.size() < head_end + body_length) {
    if (!Fill()) return std::nullopt;
  }
  response.raw = pending_.substr(0, head_end + body_length);
  response.body = pending_.substr(head_end, body_length);
  pending_.erase(0, head_end + body_length);
  return response;
}

std::string RawClient::ReadUntilClosed() {
  while (Fill()) {
  }
  std::string out;
  out.swap(pending_);
  return out;
}

bool RawClient::IsClosedByPeer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Data still arriving is thrown away, since only the end of the stream matters here; an
    // earlier unread response is lost too.
    pending_.clear();
    if (!FillUntil(deadline)) return peer_closed_;
  }
}

void RawClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the normal
  // ending.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

}  // namespace testing_support
