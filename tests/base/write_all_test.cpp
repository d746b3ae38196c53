#include "base/write_all.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace base {
namespace {

TEST(WriteAll, WritesMoreThanThePipeTakesAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text(1 << 20, 'x');  // many times a pipe's buffer: several partial writes
  text.back() = '!';
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_TRUE(WriteAll(fds[1], text));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, text);
}

TEST(WriteAll, AFailedWriteIsReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(WriteAll(fds[1], "gone"));  // closed descriptor: EBADF
  ::close(fds[0]);
  EXPECT_TRUE(WriteAll(-1, ""));  // nothing to write: no call at all
}

}  // namespace
}  // namespace base
