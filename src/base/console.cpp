#include "base/console.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/console_records.hpp"
#include "base/write_all.hpp"

namespace console {
namespace {

// Once woken, the writer lets calls gather this long before it writes them, so that a busy
// service pays for one wake-up and one write per interval rather than per line.
constexpr auto kGatherTime = std::chrono::microseconds(500);
// ...unless one thread's buffer holds this many bytes, or a Flush() asks for them.
constexpr std::size_t kGatherBytes = 64 * 1024;

// Nanoseconds of the monotonic clock, which every CPU reads alike: calls are put in order by it.
std::uint64_t Now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The calls of one thread not yet taken by the writer. Only its thread and the writer touch it,
// so a call writes no memory that other threads' calls write. On lines of its own.
struct alignas(64) Buffer {
  std::mutex mu;                   // its thread for each call, the writer once per batch
  std::condition_variable room;    // its thread waits here while the buffer is full
  records::Bytes records;          // guarded by mu
  bool orphaned = false;           // guarded by mu: the thread has ended
  std::atomic<bool> holds{false};  // records is not empty; read by the writer before it sleeps
};

// Hands `put` the record's text piece by piece: the parts with `separator` between them, then
// `end`.
template <class Put>
void Join(std::initializer_list<std::string_view> parts, std::string_view separator,
          std::string_view end, Put put) {
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) put(separator);
    put(part);
    first = false;
  }
  put(end);
}

class Writer {
 public:
  void Append(std::initializer_list<std::string_view> parts, std::string_view separator,
              std::string_view end) {
    std::size_t length = end.size();
    for (std::string_view part : parts) length += part.size();
    if (parts.size() > 1) length += separator.size() * (parts.size() - 1);
    Add(length, [&](char* at) {
      Join(parts, separator, end,
           [&at](std::string_view piece) { at = records::PutBytes(at, piece); });
    });
  }

  // One text and a newline: most lines, without joining parts.
  void AppendLine(std::string_view text) {
    Add(text.size() + 1, [text](char* at) { *records::PutBytes(at, text) = '\n'; });
  }

  void Flush() {
    const std::uint64_t target = Now();
    std::unique_lock lock(mu_);
    StartLocked();
    urgent_ = true;
    wake_.notify_one();
    written_cv_.wait(lock, [&] { return written_until_ > target; });
  }

  void SetFd(int fd) {
    Flush();
    std::lock_guard lock(mu_);
    fd_ = fd;
  }

 private:
  // Adds a record of `length` bytes of text, which `fill` writes from the pointer it is given.
  template <class Fill>
  void Add(std::size_t length, Fill fill) {
    Buffer& buffer = OwnBuffer();
    bool first_since_taken = false;
    bool crossed_gather_bound;
    {
      std::unique_lock lock(buffer.mu);
      if (buffer.records.size() >= kMaxPendingBytes) [[unlikely]] {
        buffer.room.wait(lock, [&] { return buffer.records.size() < kMaxPendingBytes; });
      }
      const std::size_t before = buffer.records.size();
      // Stamped under the buffer's lock: a writer that starts a batch after this moment finds
      // the record when it takes this buffer (see Run).
      fill(records::AddRecord(buffer.records, Now(), static_cast<std::uint32_t>(length)));
      // `holds` changes only under the lock. Set already, it was set by an earlier call that
      // has seen to the writer's wake-up, and the writer takes this record with that one.
      if (!buffer.holds.load(std::memory_order_relaxed)) {
        buffer.holds.store(true, std::memory_order_seq_cst);
        first_since_taken = true;
      }
      crossed_gather_bound = before < kGatherBytes && buffer.records.size() >= kGatherBytes;
    }
    // Only an idle writer needs a wake-up (or one gathering while this buffer passed its byte
    // bound); a busy one takes these bytes with its next batch. Paired with the writer's store
    // of `idle_` before it checks the buffers: one of the two sees the other.
    if (crossed_gather_bound || (first_since_taken && idle_.load(std::memory_order_seq_cst))) {
      Wake(crossed_gather_bound);
    }
  }

  Buffer& OwnBuffer() {
    // The holder orphans the buffer when its thread ends; the writer frees it once drained.
    struct Holder {
      Buffer* buffer = nullptr;
      ~Holder() {
        if (buffer == nullptr) return;
        std::lock_guard lock(buffer->mu);
        buffer->orphaned = true;
        buffer = nullptr;
      }
    };
    thread_local Holder holder;
    if (holder.buffer == nullptr) {
      holder.buffer = new Buffer;
      std::lock_guard lock(mu_);
      buffers_.push_back(holder.buffer);
      StartLocked();
    }
    return *holder.buffer;
  }

  void Wake(bool urgent) {
    std::lock_guard lock(mu_);
    if (urgent) urgent_ = true;
    wake_.notify_one();
  }

  void StartLocked() {
    if (started_) return;
    started_ = true;
    // The writer lives until the process ends; it is never joined.
    std::thread([this] { Run(); }).detach();
  }

  bool AnyHoldsLocked() const {
    for (const Buffer* buffer : buffers_) {
      if (buffer->holds.load(std::memory_order_seq_cst)) return true;
    }
    return false;
  }

  // Batches: every call stamped before the batch began is in some buffer by the time the writer
  // takes that buffer (it was appended under the buffer's lock, which the writer takes later),
  // so the writer writes exactly those, in stamp order, and keeps later ones for the next batch.
  // Calls therefore come out in the order they were made, across threads too.
  void Run() {
    // A woken writer need not preempt the thread that woke it: its batch waits anyway.
    sched_param param{};
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
    std::vector<Buffer*> buffers;
    std::vector<records::Bytes> taken;  // the records taken from each buffer, this batch
    records::Bytes carried;             // records stamped after the last batch began, for this one
    records::Bytes next_carried;        // the same for the next batch
    std::vector<std::string_view> runs;
    records::Merger merger;
    std::vector<Buffer*> gone;
    records::Bytes batch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (carried.empty()) {
        idle_.store(true, std::memory_order_seq_cst);
        wake_.wait(lock, [&] { return urgent_ || AnyHoldsLocked(); });
        idle_.store(false, std::memory_order_relaxed);
      }
      wake_.wait_for(lock, kGatherTime, [&] { return urgent_; });
      urgent_ = false;
      const std::uint64_t begun = Now();
      const int fd = fd_;
      buffers = buffers_;
      lock.unlock();

      taken.resize(buffers.size());
      for (std::size_t i = 0; i < buffers.size(); ++i) {
        Buffer& buffer = *buffers[i];
        {
          std::lock_guard buffer_lock(buffer.mu);
          taken[i].Swap(buffer.records);
          buffer.holds.store(false, std::memory_order_relaxed);
          if (buffer.orphaned) gone.push_back(&buffer);  // it takes no more calls
        }
        buffer.room.notify_all();
      }
      // The leftovers come first: they were stamped before anything taken now. Each buffer's
      // records are in stamp order already (stamped under its lock), so merging them is enough.
      runs.clear();
      runs.push_back(carried.view());
      for (const records::Bytes& bytes : taken) runs.push_back(bytes.view());
      batch.Clear();
      merger.Merge(runs, begun, batch, next_carried);
      carried.Swap(next_carried);

      // When the output is gone nothing else can be done with these bytes.
      (void)base::WriteAll(fd, batch.view());
      for (records::Bytes& bytes : taken) bytes.Clear();
      // The records carried before this batch are written now: their room goes like the rest.
      next_carried.Clear();
      lock.lock();
      for (Buffer* buffer : gone) {
        buffers_.erase(std::find(buffers_.begin(), buffers_.end(), buffer));
        delete buffer;
      }
      gone.clear();
      written_until_ = begun;
      written_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;        // the writer waits for calls
  std::condition_variable written_cv_;  // Flush waits for the writer
  std::vector<Buffer*> buffers_;        // guarded by mu_; one per thread that has called
  std::uint64_t written_until_ = 0;     // guarded by mu_: calls stamped before this are written
  bool urgent_ = false;                 // guarded by mu_: write without gathering
  bool started_ = false;                // guarded by mu_
  int fd_ = STDOUT_FILENO;              // guarded by mu_
  std::atomic<bool> idle_{false};       // the writer sleeps until a call wakes it
};

Writer& TheWriter() {
  static Writer* writer = new Writer;  // never destroyed: other threads may write during exit
  return *writer;
}

}  // namespace

void Line(std::string_view text) { TheWriter().AppendLine(text); }
void Line(std::initializer_list<std::string_view> parts) { TheWriter().Append(parts, " ", "\n"); }
void Write(std::string_view text) { TheWriter().Append({text}, "", ""); }
void Flush() { TheWriter().Flush(); }
void SetOutputFd(int fd) { TheWriter().SetFd(fd); }

}  // namespace console
