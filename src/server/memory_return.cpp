#include "server/memory_return.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace server {
namespace {

// Blocks from this size up are mapped on their own; also the free room an arena top may keep.
constexpr int kMappedBlockBytes = 128 * 1024;

// Free bytes held in the arenas past which the trimmer gives the free pages back.
constexpr std::size_t kTrimFreeBytes = 1024 * 1024;
// Four looks a second: a burst's free room goes back within a moment of the burst's end (the
// looks are cheap, one brief lock per arena, and at idle priority).
constexpr auto kTrimInterval = std::chrono::milliseconds(250);

// Every kTrimInterval, on a thread of its own at SCHED_IDLE: when the arenas hold more than
// kTrimFreeBytes free (what a burst leaves between blocks still in use), malloc_trim gives those
// pages back. Reading the figure and trimming each lock one arena at a time, briefly.
void TrimLoop() {
  sched_param param{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
  for (;;) {
    std::this_thread::sleep_for(kTrimInterval);
    if (mallinfo2().fordblks > kTrimFreeBytes) (void)malloc_trim(0);
  }
}

}  // namespace

void ReturnFreedMemoryPromptly() {
  // Setting either value explicitly also turns off glibc's dynamic adjustment of both.
  (void)mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  (void)mallopt(M_TRIM_THRESHOLD, kMappedBlockBytes);
  // No extra room when an arena grows, nor kept beyond the trim threshold when it shrinks: each
  // thread's arena would otherwise keep another 128 KiB resident for good.
  (void)mallopt(M_TOP_PAD, 0);
  static std::once_flag started;
  std::call_once(started, [] { std::thread(TrimLoop).detach(); });
}

}  // namespace server
