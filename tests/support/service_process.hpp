// The service binary (PARLEY_BINARY_PATH) run as a child process, with its standard output and
// error on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

class ServiceProcess {
 public:
  ServiceProcess();
  // Kills the process (SIGKILL) unless it has ended already.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

  // Reads standard output until it holds `needle` or `timeout` passes.
  bool WaitForOut(std::string_view needle, std::chrono::milliseconds timeout);
  // Waits for the process to end, reading both pipes to their end; the exit status, or -1 (also
  // when a signal ended it).
  int WaitForExit(std::chrono::milliseconds timeout);
  // The same wait; the raw wait status, as waitpid(2) gives it, or nothing when time ran out.
  std::optional<int> WaitForStatus(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  std::string out_;
  std::string err_;
};

}  // namespace testing_support
