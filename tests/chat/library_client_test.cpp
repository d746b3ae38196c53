// The relay as an independent client library sees it: Debian's python3-websockets, run as a
// separate process against the in-process server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/console_capture.hpp"
#include "support/parley_server.hpp"

namespace {

// Debian's interpreter: the library comes from the Debian package, not from a user install.
constexpr const char* kPython = "/usr/bin/python3";

bool LibraryAvailable() {
  std::string probe = std::string(kPython) + " -c 'import websockets' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

TEST(LibraryClient, TalksToTheRelay) {
  if (!LibraryAvailable()) {
    GTEST_SKIP() << "python3-websockets is missing (scripts/install-deps --test installs it)";
  }
  testing_support::ConsoleCapture console;
  testing_support::ParleyServer server;
  std::string command = std::string(kPython) +
                        " " PARLEY_SOURCE_DIR "/tests/chat/library_client.py " +
                        std::to_string(server.Port()) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok\n");

  EXPECT_TRUE(console.WaitForLine("Unregistered Connection", std::chrono::seconds(5), 2))
      << console.Text();
  EXPECT_EQ(console.CountLines("Messgae hello from b"), 1);
  EXPECT_EQ(console.CountLines("Messgae fragmented"), 1);
  EXPECT_EQ(console.CountLines("Websocket message received of type:  2"), 1);
  EXPECT_EQ(console.CountLines("Read error:  websocket: close 1000 (normal)"), 1);
  EXPECT_EQ(console.CountLines("Read error:  websocket: close 4000: bye"), 1);
}

}  // namespace
