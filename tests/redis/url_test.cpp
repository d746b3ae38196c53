/*
 * Pins down which Redis addresses the parser accepts and how it splits them: host with port, the
 * same with a password, and a unix socket path. Parsing yields an empty optional for a malformed
 * address, so each accepted form is asserted before its fields are read.
 */
#include "redis/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RedisUrl, TheThreeForms) {
  std::optional<redis::Address> tcp = redis::ParseUrl("redis://cache.internal:6380");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->host, "cache.internal");
  EXPECT_EQ(tcp->port, 6380);
  EXPECT_EQ(tcp->password, "");
  EXPECT_EQ(tcp->unix_path, "");

  std::optional<redis::Address> secret = redis::ParseUrl("redis://:p@ss:w0rd@10.0.0.7:6379");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->password, "p@ss:w0rd") << "everything up to the last @";
  EXPECT_EQ(secret->host, "10.0.0.7");
  EXPECT_EQ(secret->Describe(), "10.0.0.7:6379") << "no password in messages";

  // Two slashes belong to the scheme and the third starts the absolute path, so it stays in the
  // result.
  std::optional<redis::Address> unix_socket = redis::ParseUrl("unix:///run/redis/redis.sock");
  ASSERT_TRUE(unix_socket);
  EXPECT_EQ(unix_socket->unix_path, "/run/redis/redis.sock");

  // The brackets separate the address's own colons from the one before the port, and they are
  // dropped from the host.
  std::optional<redis::Address> v6 = redis::ParseUrl("redis://[::1]:6379");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
}

TEST(RedisUrl, MalformedOnesAreRefused) {
  // The port must be plain digits from 1 to 65535: 0, 65536, a sign, a space or a trailing path is
  // refused. A user name, or a colon with no password after it, is refused too. Schemes are
  // case-sensitive, and a socket path must be absolute and must not end in a slash.
  for (const char* url : {"",
                          "redis://",
                          "redis://host",
                          "redis://host:",
                          "redis://:6379",
                          "redis://host:0",
                          "redis://host:65536",
                          "redis://host:-1",
                          "redis://host:+1",
                          "redis://host:63 79",
                          "redis://host:6379/0",
                          "redis://user:pw@host:6379",
                          "redis://:@host:6379",
                          "redis://::1:6379",
                          "rediss://host:6379",
                          "REDIS://host:6379",
                          "unix://",
                          "unix:///",
                          "unix://relative.sock",
                          "unix:///run/redis/",
                          "http://host:6379"}) {
    EXPECT_FALSE(redis::ParseUrl(url)) << url;
  }
}

}  // namespace
