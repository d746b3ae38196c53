/*
 * Drives an io_uring ring through raw system calls and shared memory. The constructor maps the
 * ring, or leaves the batch unusable if any step fails. Add writes entries and publishes them by
 * moving the submission tail; Submit, in the header, then has Enter hand them to the kernel and
 * NextResult read the completions back. Each entry carries its place in the batch, which leads a
 * result back to its caller's tag.
 */
#include "base/send_batch.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace base {
namespace {

int SetUp(unsigned entries, io_uring_params& params) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params));
}

int EnterRing(int fd, unsigned submit, unsigned wait, unsigned flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, submit, wait, flags, nullptr, 0));
}

// Turns MAP_FAILED, which is not null, into null, the value the constructor and GiveUp test for.
void* Map(int fd, std::size_t size, off_t offset) {
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
  return at == MAP_FAILED ? nullptr : at;
}

template <class T>
T* At(void* base, unsigned offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

// PARLEY_IO_URING=off: plain sends only, as where the system offers no ring (for a kernel whose
// rings misbehave, and for the tests of that path on a system that has them).
bool RingAllowed() {
  const char* setting = std::getenv(kRingSwitchVariable);
  return setting == nullptr || std::string_view(setting) != "off";
}

}  // namespace

SendBatch::SendBatch() {
  // Read once per process: changing the variable after the first SendBatch has no effect.
  static const bool allowed = RingAllowed();
  if (!allowed) return;
  io_uring_params params;
  std::memset(&params, 0, sizeof params);
  // SUBMIT_ALL: one send that fails at submission does not hold back the ones after it.
  params.flags = IORING_SETUP_SUBMIT_ALL;
  const int fd = SetUp(kEntries, params);
  if (fd < 0) return;
  // Stored before the checks below, so that GiveUp closes it when one fails.
  ring_fd_ = fd;
  if (!(params.features & IORING_FEAT_SINGLE_MMAP) || !(params.features & IORING_FEAT_NODROP)) {
    GiveUp();
    return;
  }
  // One mapping holds both rings, so it must reach the end of whichever ends later.
  sq_map_size_ = std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                       params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
  sq_map_ = Map(fd, sq_map_size_, IORING_OFF_SQ_RING);
  sqes_map_size_ = params.sq_entries * sizeof(io_uring_sqe);
  sqes_map_ = Map(fd, sqes_map_size_, IORING_OFF_SQES);
  if (!sq_map_ || !sqes_map_) {
    GiveUp();
    return;
  }
  // Capped because tags_ has only kEntries slots.
  entries_ = std::min(params.sq_entries, kEntries);
  sq_tail_ = At<unsigned>(sq_map_, params.sq_off.tail);
  sq_mask_ = *At<unsigned>(sq_map_, params.sq_off.ring_mask);
  sq_array_ = At<unsigned>(sq_map_, params.sq_off.array);
  cq_head_ = At<unsigned>(sq_map_, params.cq_off.head);
  cq_tail_ = At<unsigned>(sq_map_, params.cq_off.tail);
  cq_mask_ = *At<unsigned>(sq_map_, params.cq_off.ring_mask);
  cqes_ = At<io_uring_cqe>(sq_map_, params.cq_off.cqes);
  sqes_ = static_cast<io_uring_sqe*>(sqes_map_);
}

SendBatch::~SendBatch() { GiveUp(); }

// May run twice, as the destructor follows a failed Submit: the reset members make the second run
// do nothing. With entries_ and added_ both 0, Full() is then true.
void SendBatch::GiveUp() {
  if (sqes_map_) ::munmap(sqes_map_, sqes_map_size_);
  if (sq_map_) ::munmap(sq_map_, sq_map_size_);
  if (ring_fd_ >= 0) ::close(ring_fd_);
  sqes_map_ = sq_map_ = nullptr;
  ring_fd_ = -1;
  entries_ = 0;
}

void SendBatch::Add(int fd, const void* data, std::size_t size, std::uint32_t tag) {
  // Only this thread moves the tail; the kernel reads it once it is entered.
  const unsigned tail = *sq_tail_;
  // The tail counts on without wrapping to the ring's size: with a mask of 255, tail 257 gives
  // index 1.
  const unsigned index = tail & sq_mask_;
  io_uring_sqe& entry = sqes_[index];
  // Entries are reused, so fields of an earlier send must not linger.
  std::memset(&entry, 0, sizeof entry);
  entry.opcode = IORING_OP_SEND;
  entry.fd = fd;
  entry.addr = reinterpret_cast<std::uint64_t>(data);
  entry.len = static_cast<std::uint32_t>(size);
  entry.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
  entry.user_data = added_;
  sq_array_[index] = index;
  tags_[added_++] = tag;
  // Release order: the entry is complete before the new tail can be seen.
  __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
}

unsigned SendBatch::Enter(unsigned count) {
  // The sends complete while they are submitted (MSG_DONTWAIT), so waiting for all of them
  // returns at once.
  for (;;) {
    const int taken = EnterRing(ring_fd_, count, count, IORING_ENTER_GETEVENTS);
    if (taken >= 0) return static_cast<unsigned>(taken);
    if (errno != EINTR) return 0;
  }
}

bool SendBatch::NextResult(std::uint32_t& slot, ssize_t& result) {
  for (;;) {
    const unsigned head = *cq_head_;
    if (head != __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE)) {
      const io_uring_cqe& entry = cqes_[head & cq_mask_];
      slot = static_cast<std::uint32_t>(entry.user_data);
      result = entry.res;
      // Moved only after the entry is copied out, since the kernel may then overwrite it.
      __atomic_store_n(cq_head_, head + 1, __ATOMIC_RELEASE);
      // The slot indexes arrays of kEntries in Submit; one out of range counts as ring failure.
      return slot < kEntries;
    }
    if (EnterRing(ring_fd_, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) return false;
  }
}

}  // namespace base
