#include "support/console_capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "base/console.hpp"

namespace testing_support {
namespace {
// Written into the pipe behind the console's own bytes; when the reader has seen it, everything
// the console wrote before it has been captured. Never part of what the service writes.
constexpr std::string_view kSyncMark = "\x02" "capture-sync" "\x03";
}  // namespace

ConsoleCapture::ConsoleCapture() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  console::SetOutputFd(write_fd_);
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at; (at = text_.find(kSyncMark)) != std::string::npos;) {
        text_.erase(at, kSyncMark.size());
        ++syncs_seen_;
      }
      changed_.notify_all();
    }
  });
}

ConsoleCapture::~ConsoleCapture() {
  console::SetOutputFd(STDOUT_FILENO);  // flushes into the pipe first
  ::close(write_fd_);
  reader_.join();
  ::close(read_fd_);
}

void ConsoleCapture::Sync() {
  console::Flush();
  std::uint64_t target;
  {
    std::lock_guard lock(mu_);
    target = ++syncs_sent_;
  }
  // Outside the lock: the reader needs it to drain a full pipe.
  if (::write(write_fd_, kSyncMark.data(), kSyncMark.size()) !=
      static_cast<ssize_t>(kSyncMark.size())) {
    std::abort();
  }
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return syncs_seen_ >= target; });
}

std::string ConsoleCapture::Text() {
  Sync();
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> ConsoleCapture::Lines() {
  std::string text = Text();
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

namespace {

// Whole lines of `text` that read `line`; leading dots are skipped unless `line` starts with one.
int CountLinesIn(std::string_view text, std::string_view line) {
  int count = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view l = text.substr(0, end);
    // The hub's "." carries no newline, so the next line of any task may follow it.
    if (!line.starts_with('.')) l.remove_prefix(std::min(l.find_first_not_of('.'), l.size()));
    count += (l == line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

}  // namespace

int ConsoleCapture::CountLines(std::string_view line) { return CountLinesIn(Text(), line); }

bool ConsoleCapture::WaitForLine(std::string_view line, std::chrono::milliseconds timeout,
                                 int count) {
  // Waits on what the reader has taken so far; only the last look syncs with the console.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(mu_);
    if (changed_.wait_until(lock, deadline, [&] { return CountLinesIn(text_, line) >= count; })) {
      return true;
    }
  }
  return CountLines(line) >= count;
}

bool ConsoleCapture::WaitForText(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline,
                             [&] { return text_.find(needle) != std::string::npos; });
}

void ConsoleCapture::Clear() {
  Sync();
  std::lock_guard lock(mu_);
  text_.clear();
}

}  // namespace testing_support
