#include "web/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/console.hpp"

namespace web {

std::string FatalLine(std::string_view text, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, length);
  line.append(text);
  line += '\n';
  return line;
}

void Fatal(std::string_view text) {
  console::Flush();
  std::string line = FatalLine(text, std::time(nullptr));
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::_Exit(1);
}

}  // namespace web
