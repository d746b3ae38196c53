/*
 * Turns a caught exception into plain text, then wraps that text as JSON for the client or as a
 * stack-traced report for standard error.
 */
#include "chat/failure_report.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/write_all.hpp"

namespace chat {
namespace {

// The stack of the reporting code, one frame a line.
std::string StackTrace() {
  void* frames[32];
  int count = ::backtrace(frames, 32);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    if (i > 0) trace += '\n';
    // Null symbols mean the lookup could not allocate; each frame then shows as "?".
    trace += symbols ? symbols[i] : "?";
  }
  // One block holds every string, so a single free suffices.
  std::free(symbols);
  return trace;
}

}  // namespace

std::string Describe(const std::exception_ptr& failure) {
  try {
    // Needs a non-null pointer.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void ReportPanic(const std::string& description) {
  WriteToStandardError("panic: " + description + "\n" + StackTrace() + "\n");
}

std::string ErrorMessage(const std::string& description) {
  nlohmann::json body = {{"error", description}};
  // The default strict handler would throw on invalid UTF-8.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void WriteToStandardError(const std::string& text) { (void)base::WriteAll(STDERR_FILENO, text); }

}  // namespace chat
