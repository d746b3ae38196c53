// The process-level failure: one line on standard error, then exit status 1.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace web {

// "YYYY/MM/DD HH:MM:SS " in local time at `when`, then `text` and a newline.
std::string FatalLine(std::string_view text, std::time_t when);

// Flushes the console, writes FatalLine(text, now) on standard error and ends the process with
// exit status 1 at once (no destructors run: other threads may still be serving).
[[noreturn]] void Fatal(std::string_view text);

}  // namespace web
