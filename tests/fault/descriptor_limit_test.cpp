// Running out of file descriptors while accepting: with the open-file limit of the test process
// lowered until accepting fails, the server keeps serving the connections it has, and accepts the
// waiting ones once descriptors are free again.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/http_message.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> AnswerOk(http::Request&, http::Response& response) {
  response.body = "ok";
  co_return;
}

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Fills every free descriptor number below the highest one in use, so that the next descriptors
// the process opens are numbered from the top up. Returns the placeholders and the highest number.
std::pair<std::vector<int>, int> FillDescriptorHoles() {
  int highest = -1;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') highest = std::max(highest, std::stoi(entry->d_name));
    }
    ::closedir(dir);
  }
  std::vector<int> placeholders;
  while (true) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    if (fd > highest) {
      ::close(fd);
      break;
    }
    placeholders.push_back(fd);
  }
  return {std::move(placeholders), highest};
}

// Sets the soft limit for this test and puts the old one back at its end.
class SoftLimit {
 public:
  SoftLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Set(rlim_t soft) {
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }

 private:
  rlimit saved_{};
};

// A client whose socket exists before the limit is lowered, so that connecting needs no new
// descriptor in this process.
struct WaitingClient {
  int fd = -1;
  std::string received;
  bool answered() const { return received.find("\r\n\r\nok") != std::string::npos; }
};

bool ConnectAndSend(WaitingClient& client, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return false;
  return ::send(client.fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(kGet.size());
}

// Reads what has arrived for each client within `wait`.
void Collect(std::vector<WaitingClient>& clients, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (auto& c : clients) fds.push_back({c.fd, static_cast<short>(c.fd >= 0 ? POLLIN : 0), 0});
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      char buffer[4096];
      ssize_t n = ::recv(clients[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) clients[i].received.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

TEST(DescriptorLimit, ExistingConnectionsAreServedAndAcceptingResumesWhenDescriptorsFree) {
  constexpr int kClients = 12;
  constexpr int kSpare = 4;  // descriptors left to the server under the lowered limit

  server::ServerOptions options;
  options.io_threads = 1;
  testing_support::TestServer server(AnswerOk, options);
  testing_support::RawClient keeper(server.Port());
  ASSERT_TRUE(keeper.Send(kGet));
  ASSERT_TRUE(keeper.ReadResponse());

  // The server reads one end of stream before descriptors run out. UBSan's vptr check probes an
  // object's memory through a new pipe the first time it meets a dynamic type, so the error
  // category Asio reports end of stream with must have been met while descriptors are free.
  {
    testing_support::RawClient closing(server.Port());
    ASSERT_TRUE(closing.Send(kGet));
    ASSERT_TRUE(closing.ReadResponse());
    closing.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::vector<WaitingClient> clients(kClients);
  for (auto& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c.fd, 0);
  }
  SoftLimit limit;
  auto [placeholders, highest] = FillDescriptorHoles();
  ASSERT_TRUE(limit.Set(static_cast<rlim_t>(highest + 1 + kSpare)));

  for (auto& c : clients) ASSERT_TRUE(ConnectAndSend(c, server.Port()));
  Collect(clients, std::chrono::milliseconds(1500));
  const auto answered = [&] {
    return std::count_if(clients.begin(), clients.end(), [](auto& c) { return c.answered(); });
  };
  // Only as many as there are descriptors left are accepted; the rest wait in the backlog.
  EXPECT_LE(answered(), kSpare);
  EXPECT_LT(answered(), kClients);

  // Meanwhile the connection the server already had is still served.
  ASSERT_TRUE(keeper.Send(kGet));
  auto response = keeper.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);

  // Closing the answered connections frees descriptors on both sides; the waiting ones are then
  // accepted and answered, a few at a time, until all are.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (answered() < kClients && Clock::now() < deadline) {
    for (auto& c : clients) {
      if (c.answered() && c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    Collect(clients, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(answered(), kClients);
  for (auto& c : clients) {
    if (c.fd >= 0) ::close(c.fd);
  }
  for (int fd : placeholders) ::close(fd);

  ASSERT_TRUE(keeper.Send(kGet));
  response = keeper.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

}  // namespace
