// Reading the service's console lines in fault and soak tests.
//
// The hub writes "." with no newline at the start of every cycle, so whatever is written next
// continues that line: "Unregistered Connection" often comes out as ".Unregistered Connection".
// These helpers read a line with its leading dots taken off (ConsoleCapture does the same).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/console_capture.hpp"

namespace fault {

inline std::string_view WithoutDots(std::string_view line) {
  while (!line.empty() && line.front() == '.') line.remove_prefix(1);
  return line;
}

// How many lines read `line` once their leading dots are taken off.
inline int CountConsoleLines(testing_support::ConsoleCapture& console, std::string_view line) {
  return console.CountLines(line);
}

// Waits until `line` has been written at least `count` times.
inline bool WaitForConsoleLine(testing_support::ConsoleCapture& console, std::string_view line,
                               int count = 1,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return console.WaitForLine(line, timeout, count);
}

// Closes chat clients (anything with Close()) and waits until the hub has unregistered each. A
// test ends this way so that its server is not torn down while the process-wide hub still hands
// work back to the server's threads for these connections.
template <typename... Clients>
bool LeaveRoom(testing_support::ConsoleCapture& console, Clients&... clients) {
  const int before = CountConsoleLines(console, "Unregistered Connection");
  (clients.Close(), ...);
  return WaitForConsoleLine(console, "Unregistered Connection",
                            before + static_cast<int>(sizeof...(clients)));
}

// The console's lines, with long ones cut, for failure messages.
inline std::string ShortConsole(testing_support::ConsoleCapture& console) {
  std::string out;
  for (std::string line : console.Lines()) {
    if (line.size() > 80) line = line.substr(0, 80) + "...";
    out += line + "\n";
  }
  return out;
}

}  // namespace fault
