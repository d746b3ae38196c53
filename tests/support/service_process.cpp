#include "support/service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// One read within the deadline; false at end of stream, on an error or when time is up.
bool ReadOnce(int fd, std::string* into, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into->append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

ServiceProcess::ServiceProcess() {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  char* argv[] = {const_cast<char*>(PARLEY_BINARY_PATH), nullptr};
  if (posix_spawn(&pid_, PARLEY_BINARY_PATH, &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ServiceProcess::WaitForOut(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out_.find(needle) == std::string::npos) {
    if (Clock::now() >= deadline || !ReadOnce(out_fd_, &out_, deadline)) return false;
  }
  return true;
}

int ServiceProcess::WaitForExit(std::chrono::milliseconds timeout) {
  std::optional<int> status = WaitForStatus(timeout);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::optional<int> ServiceProcess::WaitForStatus(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (ReadOnce(out_fd_, &out_, deadline)) {
  }
  while (ReadOnce(err_fd_, &err_, deadline)) {
  }
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      return status;
    }
    ::usleep(10'000);
  }
  return std::nullopt;
}

}  // namespace testing_support
