// The real binary on port 3000: banner, a second instance refused, IPv4 only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>

#include "support/raw_client.hpp"
#include "support/service_process.hpp"

namespace {

using testing_support::ServiceProcess;

// connect() to [::1]:3000 and its errno (0 when it connected).
int ConnectIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The errno of a failed socket() goes out the same way, so a host without IPv6 gives a value
  // other than ECONNREFUSED and the check at the end of the test fails.
  if (fd < 0) return errno;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(3000);
  address.sin6_addr = in6addr_loopback;
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Read errno before close(), which may overwrite it.
  int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(ServiceStart, BannerThenServingAndASecondInstanceIsRefused) {
  {
    // The inner scope ends the probe before the service starts; a listener already on the port
    // would otherwise answer in the service's place.
    testing_support::RawClient probe(3000);
    ASSERT_FALSE(probe.Connected()) << "port 3000 is already in use by another process";
  }
  ServiceProcess first;
  ASSERT_GT(first.Pid(), 0);
  ASSERT_TRUE(first.WaitForOut("PID", std::chrono::seconds(20))) << first.Out();
  // "PID" can show up while the box is still being written; its bottom corner marks the end, so
  // the copy taken below holds every row.
  ASSERT_TRUE(first.WaitForOut("\u256f\n", std::chrono::seconds(5))) << first.Out();
  // Other tasks may have written before it (the hub's cycle mark); the banner is one piece that
  // starts with an empty line, then the box.
  std::size_t start = first.Out().find("\n\u256d");
  ASSERT_NE(start, std::string::npos) << first.Out();
  std::string banner = first.Out().substr(start);
  EXPECT_EQ(banner.find('\x1b'), std::string::npos) << "no colour on a pipe";
  EXPECT_NE(banner.find("http://127.0.0.1:3000"), std::string::npos);
  EXPECT_NE(banner.find("0.0.0.0"), std::string::npos);
  // The trailing space ends the number: 110 would not match. The PID check below does the same.
  EXPECT_NE(banner.find("Handlers     11 "), std::string::npos) << banner;
  EXPECT_NE(banner.find("PID          " + std::to_string(first.Pid()) + " "), std::string::npos);

  testing_support::RawClient client(3000);
  ASSERT_TRUE(client.Connected());
  // The expected body keeps the path's capitals and final slash but drops "?q=1".
  ASSERT_TRUE(client.Send("GET /Foo/Bar/?q=1 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"));
  std::optional<testing_support::RawResponse> answer = client.ReadResponse();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "Cannot GET /Foo/Bar/");

  // `first` lives until the test ends, so it still holds the port here.
  ServiceProcess second;
  ASSERT_GT(second.Pid(), 0);
  EXPECT_EQ(second.WaitForExit(std::chrono::seconds(20)), 1);
  EXPECT_EQ(second.Out().find("\u256d"), std::string::npos) << "no banner when binding fails";
  EXPECT_EQ(second.Out().find("Handlers"), std::string::npos) << second.Out();
  static const std::regex kFatal(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} failed to listen: listen tcp4 "
      ":3000: bind: address already in use\n");
  // regex_match must cover all of stderr, so any extra line fails it.
  EXPECT_TRUE(std::regex_match(second.Err(), kFatal)) << second.Err();

  // A dual-stack listener would accept this connection and give 0.
  EXPECT_EQ(ConnectIpv6Loopback(), ECONNREFUSED) << "only an IPv4 socket listens";
}

}  // namespace
