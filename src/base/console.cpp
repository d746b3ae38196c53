#include "base/console.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/write_all.hpp"

namespace console {
namespace {

// Once woken, the writer lets lines gather this long before it writes them, so that a busy
// service pays for one wake-up and one write per interval rather than per line.
constexpr auto kGatherTime = std::chrono::microseconds(500);
// ...unless this many bytes are waiting, or a Flush() asks for them.
constexpr std::size_t kGatherBytes = 64 * 1024;

class Writer {
 public:
  void Append(std::initializer_list<std::string_view> parts, std::string_view separator,
              std::string_view end) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return pending_.size() < kMaxPendingBytes; });
    bool first = true;
    for (std::string_view part : parts) {
      if (!first) pending_.append(separator);
      pending_.append(part);
      first = false;
    }
    const std::size_t before = pending_.size();
    pending_.append(end);
    ++appended_;
    StartLocked();
    // Only an idle writer (or one gathering past its byte bound) needs a wake-up; a busy one
    // takes these bytes with its next batch. One wake-up is enough, and it is sent after the
    // lock is released, so that the writer does not wake only to wait for the lock.
    const bool wake = writer_idle_ || (writer_gathering_ && before < kGatherBytes &&
                                       pending_.size() >= kGatherBytes);
    writer_idle_ = false;
    lock.unlock();
    if (wake) wake_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mu_);
    std::uint64_t target = appended_;
    if (written_ >= target) return;
    urgent_ = true;
    wake_.notify_one();
    written_cv_.wait(lock, [&] { return written_ >= target; });
  }

  void SetFd(int fd) {
    Flush();
    std::lock_guard lock(mu_);
    fd_ = fd;
  }

 private:
  void StartLocked() {
    if (started_) return;
    started_ = true;
    // The writer lives until the process ends; it is never joined.
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    // A woken writer need not preempt the thread that woke it: its batch waits anyway.
    sched_param param{};
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      writer_idle_ = true;
      wake_.wait(lock, [&] { return !pending_.empty() || urgent_; });
      writer_idle_ = false;
      writer_gathering_ = true;
      wake_.wait_for(lock, kGatherTime, [&] { return urgent_ || pending_.size() >= kGatherBytes; });
      writer_gathering_ = false;
      urgent_ = false;
      batch.swap(pending_);
      std::uint64_t covered = appended_;
      int fd = fd_;
      room_.notify_all();
      lock.unlock();
      // When the output is gone nothing else can be done with these bytes.
      (void)base::WriteAll(fd, batch);
      batch.clear();
      if (batch.capacity() > 1 << 20) batch.shrink_to_fit();
      lock.lock();
      written_ = covered;
      written_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;        // the writer waits for bytes
  std::condition_variable room_;        // callers wait for room
  std::condition_variable written_cv_;  // Flush waits for the writer
  std::string pending_;
  std::uint64_t appended_ = 0;     // calls appended so far
  std::uint64_t written_ = 0;      // calls handed to the output so far
  bool writer_idle_ = false;       // the writer waits for bytes
  bool writer_gathering_ = false;  // the writer lets bytes gather before writing them
  bool urgent_ = false;            // a Flush() waits: write without gathering
  bool started_ = false;
  int fd_ = STDOUT_FILENO;
};

Writer& TheWriter() {
  static Writer* writer = new Writer;  // never destroyed: other threads may write during exit
  return *writer;
}

}  // namespace

void Line(std::string_view text) { TheWriter().Append({text}, "", "\n"); }
void Line(std::initializer_list<std::string_view> parts) { TheWriter().Append(parts, " ", "\n"); }
void Write(std::string_view text) { TheWriter().Append({text}, "", ""); }
void Flush() { TheWriter().Flush(); }
void SetOutputFd(int fd) { TheWriter().SetFd(fd); }

}  // namespace console
