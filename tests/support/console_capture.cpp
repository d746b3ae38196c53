#include "support/console_capture.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/console.hpp"

namespace testing_support {
namespace {

std::string_view WithoutDots(std::string_view line) {
  line.remove_prefix(std::min(line.find_first_not_of('.'), line.size()));
  return line;
}

// Calls `visit` with each line of `text`, the last piece without newline included when `partial`.
template <typename Visit>
void ForEachLine(std::string_view text, bool partial, Visit visit) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      if (partial) visit(text);
      return;
    }
    visit(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

// Written into the pipe behind the console's own bytes; when the reader has seen it, everything
// the console wrote before it has been captured. Never part of what the service writes.
constexpr std::string_view kSyncMark =
    "\x02"
    "capture-sync"
    "\x03";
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

std::vector<std::string> ConsoleLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLine(text, false, [&](std::string_view l) { lines.emplace_back(WithoutDots(l)); });
  return lines;
}

int CountConsoleLines(std::string_view text, std::string_view line) {
  int count = 0;
  ForEachLine(text, true, [&](std::string_view l) {
    count += (line.starts_with('.') ? l : WithoutDots(l)) == line;
  });
  return count;
}

std::vector<std::string> ConsoleCapture::Lines() {
  std::vector<std::string> lines;
  ForEachLine(Text(), true, [&](std::string_view l) { lines.emplace_back(WithoutDots(l)); });
  return lines;
}

int ConsoleCapture::IndexOf(std::string_view line, int from) {
  std::vector<std::string> lines = Lines();
  for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
    if (lines[i] == line) return i;
  }
  return -1;
}

int ConsoleCapture::CountLines(std::string_view line) { return CountConsoleLines(Text(), line); }

bool ConsoleCapture::WaitForLine(std::string_view line, std::chrono::milliseconds timeout,
                                 int count) {
  // Waits on what the reader has taken so far; only the last look syncs with the console.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(mu_);
    if (changed_.wait_until(lock, deadline,
                            [&] { return CountConsoleLines(text_, line) >= count; })) {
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

std::string ConsoleCapture::Abridged() {
  std::string out;
  for (std::string line : Lines()) {
    if (line.size() > 80) line = line.substr(0, 80) + "...";
    out += line + "\n";
  }
  return out;
}

}  // namespace testing_support
