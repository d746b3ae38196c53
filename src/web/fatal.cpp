/*
 * Formats the process's last line and ends the process after writing it.
 */
#include "web/fatal.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/console.hpp"
#include "base/write_all.hpp"

namespace web {

std::string FatalLine(std::string_view text, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  // The stamp takes 20 characters for a four-digit year, plus the terminator.
  char stamp[32];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, length);
  line.append(text);
  line += '\n';
  return line;
}

void Fatal(std::string_view text) {
  // _Exit runs no exit handlers, so pending console output has to go out first.
  console::Flush();
  std::string line = FatalLine(text, std::time(nullptr));
  (void)base::WriteAll(STDERR_FILENO, line);  // nothing is left to tell of a failure here
  std::_Exit(1);
}

}  // namespace web
