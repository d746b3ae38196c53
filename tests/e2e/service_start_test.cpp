// The real binary on port 3000: banner, a second instance refused, IPv4 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>

#include "support/raw_client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The service binary run as a child with its standard output and error on pipes.
class Service {
 public:
  Service() {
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
  ~Service() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

  // Reads standard output until it holds `needle` or `timeout` passes.
  bool WaitForOut(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (out_.find(needle) == std::string::npos) {
      if (Clock::now() >= deadline || !ReadOnce(out_fd_, &out_, deadline)) return false;
    }
    return true;
  }

  // Waits for the process to end, reading both pipes to their end; the exit status, or -1.
  int WaitForExit(std::chrono::milliseconds timeout) {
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
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10'000);
    }
    return -1;
  }

 private:
  // One read within the deadline; false at end of stream, on an error or when time is up.
  static bool ReadOnce(int fd, std::string* into, Clock::time_point deadline) {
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

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  std::string out_;
  std::string err_;
};

// connect() to [::1]:3000 and its errno (0 when it connected).
int ConnectIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(3000);
  address.sin6_addr = in6addr_loopback;
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(ServiceStart, BannerThenServingAndASecondInstanceIsRefused) {
  {
    testing_support::RawClient probe(3000);
    ASSERT_FALSE(probe.Connected()) << "port 3000 is already in use by another process";
  }
  Service first;
  ASSERT_GT(first.Pid(), 0);
  ASSERT_TRUE(first.WaitForOut("PID", std::chrono::seconds(20))) << first.Out();
  ASSERT_TRUE(first.WaitForOut("\u256f\n", std::chrono::seconds(5))) << first.Out();
  // Other tasks may have written before it (the hub's cycle mark); the banner is one piece that
  // starts with an empty line, then the box.
  std::size_t start = first.Out().find("\n\u256d");
  ASSERT_NE(start, std::string::npos) << first.Out();
  std::string banner = first.Out().substr(start);
  EXPECT_EQ(banner.find('\x1b'), std::string::npos) << "no colour on a pipe";
  EXPECT_NE(banner.find("http://127.0.0.1:3000"), std::string::npos);
  EXPECT_NE(banner.find("0.0.0.0"), std::string::npos);
  EXPECT_NE(banner.find("Handlers     11 "), std::string::npos) << banner;
  EXPECT_NE(banner.find("PID          " + std::to_string(first.Pid()) + " "), std::string::npos);

  testing_support::RawClient client(3000);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /Foo/Bar/?q=1 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"));
  std::optional<testing_support::RawResponse> answer = client.ReadResponse();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "Cannot GET /Foo/Bar/");

  Service second;
  ASSERT_GT(second.Pid(), 0);
  EXPECT_EQ(second.WaitForExit(std::chrono::seconds(20)), 1);
  EXPECT_EQ(second.Out().find("\u256d"), std::string::npos) << "no banner when binding fails";
  EXPECT_EQ(second.Out().find("Handlers"), std::string::npos) << second.Out();
  static const std::regex kFatal(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} failed to listen: listen tcp4 "
      ":3000: bind: address already in use\n");
  EXPECT_TRUE(std::regex_match(second.Err(), kFatal)) << second.Err();

  EXPECT_EQ(ConnectIpv6Loopback(), ECONNREFUSED) << "only an IPv4 socket listens";
}

}  // namespace
