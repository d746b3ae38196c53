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
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/write_all.hpp"

namespace console {
namespace {

// Once woken, the writer lets calls gather this long before it writes them, so that a busy
// service pays for one wake-up and one write per interval rather than per line.
constexpr auto kGatherTime = std::chrono::microseconds(500);
// ...unless one thread's buffer holds this many bytes, or a Flush() asks for them.
constexpr std::size_t kGatherBytes = 64 * 1024;
// Records up to this size, stamp included, are put together on the caller's stack.
constexpr std::size_t kShortRecordBytes = 256;

// Nanoseconds of the monotonic clock, which every CPU reads alike: calls are put in order by it.
std::uint64_t Now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Each call is kept as a record: its time stamp, its length, its bytes.
struct RecordHead {
  std::uint64_t stamp;
  std::uint32_t length;
};

// The calls of one thread not yet taken by the writer. Only its thread and the writer touch it,
// so a call writes no memory that other threads' calls write. On lines of its own.
struct alignas(64) Buffer {
  std::mutex mu;                   // its thread for each call, the writer once per batch
  std::condition_variable room;    // its thread waits here while the buffer is full
  std::string records;             // guarded by mu
  bool orphaned = false;           // guarded by mu: the thread has ended
  std::atomic<bool> holds{false};  // records is not empty; read by the writer before it sleeps
};

// One record taken from a buffer, in the writer's hands.
struct Taken {
  std::uint64_t stamp;
  std::string_view text;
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
    Buffer& buffer = OwnBuffer();
    std::size_t length = end.size();
    for (std::string_view part : parts) length += part.size();
    if (parts.size() > 1) length += separator.size() * (parts.size() - 1);
    // A short record is put together before the lock, so that the buffer takes it in one copy.
    char local[kShortRecordBytes];
    const bool short_record = sizeof(RecordHead) + length <= sizeof local;
    if (short_record) {
      char* at = local + sizeof(RecordHead);
      Join(parts, separator, end, [&at](std::string_view piece) {
        at = std::copy(piece.begin(), piece.end(), at);
      });
    }
    bool crossed_gather_bound;
    {
      std::unique_lock lock(buffer.mu);
      buffer.room.wait(lock, [&] { return buffer.records.size() < kMaxPendingBytes; });
      const std::size_t before = buffer.records.size();
      // Stamped under the buffer's lock: a writer that starts a batch after this moment finds
      // the record when it takes this buffer (see Run).
      RecordHead head{Now(), static_cast<std::uint32_t>(length)};
      if (short_record) {
        std::memcpy(local, &head, sizeof head);
        buffer.records.append(local, sizeof head + length);
      } else {
        buffer.records.append(reinterpret_cast<const char*>(&head), sizeof head);
        Join(parts, separator, end,
             [&buffer](std::string_view piece) { buffer.records.append(piece); });
      }
      buffer.holds.store(true, std::memory_order_seq_cst);
      crossed_gather_bound = before < kGatherBytes && buffer.records.size() >= kGatherBytes;
    }
    // Only an idle writer needs a wake-up (or one gathering while this buffer passed its byte
    // bound); a busy one takes these bytes with its next batch. Paired with the writer's store
    // of `idle_` before it checks the buffers: one of the two sees the other.
    if (idle_.load(std::memory_order_seq_cst) || crossed_gather_bound) Wake(crossed_gather_bound);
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
    std::vector<std::string> taken_bytes;  // the records taken from each buffer, this batch
    std::string carried;       // records stamped after the last batch began, for this one
    std::string next_carried;  // the same for the next batch
    std::vector<Taken> taken;
    std::vector<Buffer*> gone;
    std::string batch;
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

      taken_bytes.resize(buffers.size());
      for (std::size_t i = 0; i < buffers.size(); ++i) {
        Buffer& buffer = *buffers[i];
        {
          std::lock_guard buffer_lock(buffer.mu);
          taken_bytes[i].swap(buffer.records);
          buffer.holds.store(false, std::memory_order_relaxed);
          if (buffer.orphaned) gone.push_back(&buffer);  // it takes no more calls
        }
        buffer.room.notify_all();
      }
      // The leftovers come first: they were stamped before anything taken now.
      Parse(carried, taken);
      for (const std::string& bytes : taken_bytes) Parse(bytes, taken);
      // Records of one thread come in order already; only several threads' need sorting.
      const auto earlier = [](const Taken& a, const Taken& b) { return a.stamp < b.stamp; };
      if (!std::is_sorted(taken.begin(), taken.end(), earlier)) {
        std::stable_sort(taken.begin(), taken.end(), earlier);
      }
      batch.clear();
      next_carried.clear();
      for (const Taken& t : taken) {
        if (t.stamp < begun) {
          batch.append(t.text);
        } else {
          RecordHead head{t.stamp, static_cast<std::uint32_t>(t.text.size())};
          next_carried.append(reinterpret_cast<const char*>(&head), sizeof head);
          next_carried.append(t.text);
        }
      }
      taken.clear();
      carried.swap(next_carried);

      // When the output is gone nothing else can be done with these bytes.
      (void)base::WriteAll(fd, batch);
      for (std::string& bytes : taken_bytes) {
        bytes.clear();
        if (bytes.capacity() > 1 << 20) bytes.shrink_to_fit();
      }
      if (batch.capacity() > 1 << 20) batch.shrink_to_fit();
      // The records carried before this batch are written now: their room goes like the rest.
      next_carried.clear();
      if (next_carried.capacity() > 1 << 20) next_carried.shrink_to_fit();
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

  static void Parse(std::string_view bytes, std::vector<Taken>& out) {
    for (std::size_t at = 0; at < bytes.size();) {
      RecordHead head;
      std::memcpy(&head, bytes.data() + at, sizeof head);
      at += sizeof head;
      out.push_back(Taken{head.stamp, bytes.substr(at, head.length)});
      at += head.length;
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

void Line(std::string_view text) { TheWriter().Append({text}, "", "\n"); }
void Line(std::initializer_list<std::string_view> parts) { TheWriter().Append(parts, " ", "\n"); }
void Write(std::string_view text) { TheWriter().Append({text}, "", ""); }
void Flush() { TheWriter().Flush(); }
void SetOutputFd(int fd) { TheWriter().SetFd(fd); }

}  // namespace console
