// The service's full route table served by a forked child of the test on a free port, so that
// the test can read the service's resident memory from outside, as the system counts it, while
// it attacks it (support/service_process.hpp runs the binary itself, on the fixed port).
//
// The child is forked before this process starts any thread of its own: make the ForkedService
// first in a test, before any server or client thread. Its standard output goes to /dev/null.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "support/parley_server.hpp"

namespace fault {

// Sanitizer allocators keep freed memory on purpose and add their own: under a sanitizer the
// memory tests make their requests, but do not compare resident memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// True while this process runs no thread but the calling one: only then is a forked child sound
// (and the hub, started once per process, not already running without its thread).
inline bool SingleThreaded() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "Threads:") {
      int threads = 0;
      status >> threads;
      return threads == 1;
    }
    status.ignore(1 << 20, '\n');
  }
  return false;
}

class ForkedService {
 public:
  // Forks only in a process without other threads, as ctest runs each test; elsewhere Port() is
  // 0 and Unavailable() says why.
  ForkedService() {
    if (!SingleThreaded()) {
      unavailable_ = "the test process already runs threads: run each test in a process of its "
                     "own, as ctest does";
      return;
    }
    int port_pipe[2];
    int stop_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
      ::close(port_pipe[0]);
      ::close(port_pipe[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDOUT_FILENO);
      // Never destroyed: the child ends with _exit once the test closes its end of the pipe (or
      // ends), without a shutdown that could hang.
      auto* served = new testing_support::ParleyServer();
      const std::uint16_t port = served->Port();
      (void)!::write(port_pipe[1], &port, sizeof port);
      char byte;
      while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    stop_fd_ = stop_pipe[1];
    if (pid_ > 0) {
      std::uint16_t port = 0;
      if (::read(port_pipe[0], &port, sizeof port) == sizeof port) port_ = port;
    }
    ::close(port_pipe[0]);
  }

  ~ForkedService() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  ForkedService(const ForkedService&) = delete;
  ForkedService& operator=(const ForkedService&) = delete;

  // 0 when the child could not be started or could not listen.
  std::uint16_t Port() const { return port_; }
  // Why no child was forked; empty when one was.
  const char* Unavailable() const { return unavailable_; }

  // The child's resident memory (VmRSS) in KiB; 0 when it cannot be read.
  long ResidentKib() const { return StatusKib("VmRSS:"); }
  // The highest resident memory since the start or the last ResetPeak() (VmHWM), in KiB.
  long PeakKib() const { return StatusKib("VmHWM:"); }
  // Starts a new peak from the current resident memory.
  void ResetPeak() const {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
  }

  // The resident memory once it has stopped moving: sampled every 100 ms until two samples in a
  // row agree within 64 KiB, for at most `samples` samples; the last one.
  long SettledResidentKib(int samples = 30) const {
    long last = ResidentKib();
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long now = ResidentKib();
      if (now - last < 64 && last - now < 64) return now;
      last = now;
    }
    return last;
  }

 private:
  long StatusKib(std::string_view key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string word;
    while (status >> word) {
      if (word == key) {
        long kib = 0;
        status >> kib;
        return kib;
      }
      status.ignore(1 << 20, '\n');
    }
    return 0;
  }

  pid_t pid_ = -1;
  const char* unavailable_ = "";
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace fault
