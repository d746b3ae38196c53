// Captures what the service writes to its console while the capture lives, and reads its lines.
//
// The hub writes "." with no newline at the start of every cycle, so whatever is written next
// continues that line: "Unregistered Connection" often comes out as ".Unregistered Connection".
// Lines are read with their leading dots taken off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// The whole lines of `text` (a last piece without newline is left out), leading dots taken off.
std::vector<std::string> ConsoleLines(std::string_view text);
// How many whole lines of `text` read `line`; leading dots are taken off unless `line` itself
// starts with one.
int CountConsoleLines(std::string_view text, std::string_view line);

class ConsoleCapture {
 public:
  ConsoleCapture();   // redirects console output into the capture
  ~ConsoleCapture();  // restores standard output

  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything captured so far, as written.
  std::string Text();
  // The captured text split at newlines (a last piece without newline is included), leading
  // dots taken off.
  std::vector<std::string> Lines();
  // The index in Lines() of the first line equal to `line` at or after `from`, or -1.
  int IndexOf(std::string_view line, int from = 0);
  // Waits until a whole line equal to `line` (as CountLines reads it) has been captured `count`
  // times.
  bool WaitForLine(std::string_view line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5), int count = 1);
  // Waits until the captured text contains `needle`.
  bool WaitForText(std::string_view needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Counts whole lines equal to `line`. Leading "." (the hub's cycle mark, written without a
  // newline) are skipped unless `line` itself starts with one.
  int CountLines(std::string_view line);
  // Forgets what was captured so far.
  void Clear();
  // The lines, each cut to 80 characters, for failure messages.
  std::string Abridged();

 private:
  // Waits until everything the console wrote before the call is in `text_`.
  void Sync();

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  std::uint64_t syncs_sent_ = 0;  // guarded by mu_
  std::uint64_t syncs_seen_ = 0;  // guarded by mu_
};

}  // namespace testing_support
