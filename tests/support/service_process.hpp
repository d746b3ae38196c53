// The real service binary, run as a child process with its standard output and error read into
// memory, for the tests that need the whole process on port 3000.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// The constructor starts the binary; Pid() is -1 when it could not be started. Two threads read
// its standard output and error until they end. The destructor stops a process that still runs
// (SIGKILL) and waits for it. Every member may be called from any thread.
class ServiceProcess {
 public:
  ServiceProcess();
  // Runs `argv` (argv[0] is the program's path) instead, with `extra_env` ("NAME=value") added
  // to this process's environment ahead of what it holds.
  ServiceProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // What the process has written so far to standard output, and to standard error.
  std::string Out();
  std::string Err();
  // Waits until standard output holds `needle`; false when `timeout` passes first.
  bool WaitForOut(std::string_view needle, std::chrono::milliseconds timeout);
  // The same for standard error.
  bool WaitForErr(std::string_view needle, std::chrono::milliseconds timeout);
  // The whole lines of standard output so far, with the hub's leading dots taken off.
  std::vector<std::string> Lines();
  // How many whole lines of standard output read `line` (leading dots taken off).
  int CountLines(std::string_view line);
  // Waits until `line` has been written `count` times; false when `timeout` passes first.
  bool WaitForLines(std::string_view line, int count, std::chrono::milliseconds timeout);

  // Waits until this process holds the listening socket of `port`; false when it exits or
  // `timeout` passes first (another process may hold the port, and this one then exits).
  bool WaitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout);
  // Waits for the process to end and both pipes to reach their end; its exit status, or -1 when
  // it was ended by a signal or `timeout` passed first.
  int WaitForExit(std::chrono::milliseconds timeout);
  // The same wait; the raw wait status, as waitpid(2) gives it, or nothing when time ran out.
  std::optional<int> WaitForStatus(std::chrono::milliseconds timeout);
  // Ends the process with SIGTERM and waits for it.
  void Stop();
  // True while the process has not ended.
  bool Running();
  // Its resident memory in KiB, from /proc; 0 when it is not known.
  long ResidentKib() const;

 private:
  void Read(int fd, std::string ServiceProcess::*into);
  // Reaps the process if it has ended, keeping its status; true when it has. Called with `mu_`
  // held.
  bool Reaped();
  // Sends `signal` to a process that has not ended and waits until it has.
  void End(int signal);

  pid_t pid_ = -1;
  int status_ = 0;  // of waitpid, once reaped
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_pipes_ = 0;
  bool reaped_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace testing_support
