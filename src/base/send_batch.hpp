// Many non-blocking sends, each to a socket of its own, in one system call (an io_uring ring of
// the calling thread's): a fan-out writes one piece to each of hundreds of sockets, a busy I/O
// thread answers dozens of connections in a round, and on this kind of machine entering the
// kernel costs about as much as a small send itself.
//
// Every send carries MSG_DONTWAIT, so the kernel completes each one while it submits them: a
// socket that is full reports EAGAIN as its result, and nothing stays in flight after Submit().
// Where the system offers no ring (too old a kernel, or io_uring turned off), or the environment
// variable kRingSwitchVariable is "off", Usable() is false and the caller sends as before.
//
// Threads: one thread uses a SendBatch (an I/O thread, for its room's outbox or its answers).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>

struct io_uring_sqe;
struct io_uring_cqe;

namespace base {

inline constexpr char kRingSwitchVariable[] = "PARLEY_IO_URING";

class SendBatch {
 public:
  // Sends one Submit() takes at most.
  static constexpr unsigned kEntries = 256;

  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  bool Usable() const { return ring_fd_ >= 0; }
  bool Full() const { return added_ == entries_; }
  bool Empty() const { return added_ == 0; }

  // Adds a send of `size` bytes from `data` to socket `fd`; its result goes to Submit()'s
  // caller with `tag`. Only while Usable() and not Full(); `data` must stay until Submit().
  void Add(int fd, const void* data, std::size_t size, std::uint32_t tag);

  // The result of a send the ring did not make: the caller makes it itself.
  static constexpr ssize_t kNotSent = std::numeric_limits<ssize_t>::min();

  // Sends what was added, and calls `on_result(tag, result)` once for each send: the bytes the
  // socket took, or minus the error (-EAGAIN when it took none), or kNotSent. Should the ring
  // fail, it is given up (Usable() turns false): the sends it did not take report kNotSent, and
  // those it took without giving their results -EIO (what went out of them is not known).
  template <class OnResult>
  void Submit(OnResult on_result);

 private:
  // Submits the added sends; how many the kernel took (all but when the ring failed).
  unsigned Enter(unsigned count);
  // The next result, waiting for it if need be (the kernel completes them while it submits);
  // false when the ring failed.
  bool NextResult(std::uint32_t& tag, ssize_t& result);
  void GiveUp();

  int ring_fd_ = -1;
  unsigned entries_ = 0;
  unsigned added_ = 0;
  // The rings as mapped, and the parts of them used.
  void* sq_map_ = nullptr;
  std::size_t sq_map_size_ = 0;
  void* sqes_map_ = nullptr;
  std::size_t sqes_map_size_ = 0;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  ::io_uring_sqe* sqes_ = nullptr;
  ::io_uring_cqe* cqes_ = nullptr;
  std::uint32_t tags_[kEntries];
};

template <class OnResult>
void SendBatch::Submit(OnResult on_result) {
  if (added_ == 0) return;
  const unsigned count = added_;
  added_ = 0;
  const unsigned taken = Enter(count);
  // Results come in any order, each with its slot; the kernel takes the slots in order.
  bool seen[kEntries] = {};
  std::uint32_t tag;
  ssize_t result;
  unsigned done = 0;
  for (; done < taken && NextResult(tag, result); ++done) {
    seen[tag] = true;
    on_result(tags_[tag], result);
  }
  if (done == count) return;
  GiveUp();
  for (unsigned i = 0; i < count; ++i) {
    if (!seen[i]) on_result(tags_[i], i < taken ? -static_cast<ssize_t>(EIO) : kNotSent);
  }
}

}  // namespace base
