#include "support/console_capture.hpp"

#include <unistd.h>

#include <sstream>

#include "server/console.hpp"

namespace testing_support {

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

std::string ConsoleCapture::Text() {
  console::Flush();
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

int ConsoleCapture::CountLines(std::string_view line) {
  int count = 0;
  for (const auto& l : Lines()) count += (l == line);
  return count;
}

bool ConsoleCapture::WaitForLine(std::string_view line, std::chrono::milliseconds timeout,
                                 int count) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (CountLines(line) >= count) return true;
    std::unique_lock lock(mu_);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return CountLines(line) >= count;
    }
  }
}

bool ConsoleCapture::WaitForText(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline,
                             [&] { return text_.find(needle) != std::string::npos; });
}

void ConsoleCapture::Clear() {
  console::Flush();
  std::lock_guard lock(mu_);
  text_.clear();
}

}  // namespace testing_support
