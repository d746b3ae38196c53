/*
 * Pins the text of the fatal-error line, built for fixed times under a changed TZ, and the way the
 * process ends after writing one, watched in a child process.
 */
#include "web/fatal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(FatalLine, LocalDateAndTimeThenText) {
  const char* old_tz = std::getenv("TZ");
  // Copied now, because a later setenv may invalidate the pointer from getenv.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(web::FatalLine("failed to listen: x", 0), "1970/01/01 00:00:00 failed to listen: x\n");
  ::setenv("TZ", "EST5", 1);  // five hours behind UTC, no daylight saving
  ::tzset();
  // 1700000000 is 22:13:20 UTC, so EST5 shows 17:13:20; an empty text still leaves the space after
  // the time.
  EXPECT_EQ(web::FatalLine("", 1700000000), "2023/11/14 17:13:20 \n");
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(FatalDeathTest, WritesTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(web::Fatal("accept: too many open files"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} accept: too many open "
              "files\n$");
}

}  // namespace
