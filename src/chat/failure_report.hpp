// How the chat handler tells of an unexpected failure: on standard error, and to the client.
#pragma once

#include <exception>
#include <string>

namespace chat {

// The failure's text: what() of a std::exception, else "unknown exception".
std::string Describe(const std::exception_ptr& failure);

// Writes "panic: " + `description`, a newline, the stack of the caller (one frame a line) and a
// newline to standard error.
void ReportPanic(const std::string& description);

// The text message the client gets: {"error":"<description>"} and a newline (invalid UTF-8
// replaced).
std::string ErrorMessage(const std::string& description);

// Writes `text` to standard error as it is; nothing is left to tell of a failure to write it.
void WriteToStandardError(const std::string& text);

}  // namespace chat
