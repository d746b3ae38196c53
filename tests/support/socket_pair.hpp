// A connected pair of non-blocking Unix stream sockets, for tests of sends to many sockets.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testing_support {

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0); }
  ~SocketPair() {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  // Sends to ends[0] until it takes no more.
  void Fill() const {
    const std::string filler(1 << 16, 'f');
    while (::send(ends[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
  }
  // Closes ends[1]: sends to ends[0] fail from now on.
  void CloseFarEnd() {
    ::close(ends[1]);
    ends[1] = -1;
  }

  // Everything sent to ends[0] so far, read from ends[1].
  std::string Drain() const {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    return got;
  }

  int ends[2] = {-1, -1};
};

}  // namespace testing_support
