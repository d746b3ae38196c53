// The one writer of standard output.
//
// Any task on any thread may call these. Each call's text comes out whole and in call order
// (so lines of one task stay in order, also when the task moves between threads), without
// interleaving with other calls. A caller only stamps its text with the monotonic clock and copies
// it into a buffer of its own thread under that buffer's lock, so that threads writing lines
// never write the same memory (it wakes the writer only when the writer is idle); one background
// thread takes every buffer's calls, puts them in stamp order and writes them to the output with
// as few system calls as it can, in batches gathered for half a millisecond, so a reader of a
// pipe sees a line within about a millisecond (a few when every CPU is busy: the writer runs at
// batch priority and does not preempt the threads that write lines). Flush() does not wait for a
// batch to gather. Nothing written is dropped: if the output stops taking bytes and more than
// kMaxPendingBytes pile up in one thread's buffer, that thread's callers wait for room.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace console {

inline constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

// Writes `text` and a newline.
void Line(std::string_view text);
// Writes the parts joined by exactly one space, then a newline.
void Line(std::initializer_list<std::string_view> parts);
// Writes `text` as it is, with no newline.
void Write(std::string_view text);
// Waits until everything written before the call has been handed to the output.
void Flush();
// Sends later output to `fd` instead of standard output (tests read it from a pipe). Flushes
// first. The caller keeps `fd` open for as long as output may go to it.
void SetOutputFd(int fd);

}  // namespace console
