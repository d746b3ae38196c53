/*
 * Starts the program with its standard output and error on pipes, then runs one reader thread per
 * pipe that appends to `out_` or `err_` under `mu_` and wakes waiters through `changed_`. Waits
 * for text sleep on that condition variable alone. The end of the process wakes nobody, so waits
 * for it also poll, through Reaped(), the one place that calls waitpid. The process state that
 * changes after construction is guarded by `mu_`.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/console_capture.hpp"

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The inode of the socket listening on `port` on any IPv4 address, or "" when none does.
std::string ListeningSocketInode(std::uint16_t port) {
  // The table prints ports as four upper-case hex digits: port 3000 gives ":0BB8", which with its
  // terminator takes 6 of the 8 bytes.
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // State 0A is LISTEN. The heading line has "st" in that column, so it never matches.
    if (state == "0A" && local.ends_with(suffix)) return inode;
  }
  return {};
}

// Each entry in /proc/PID/fd is a link, and a socket's link reads "socket:[inode]". When the
// directory can't be opened, `ec` takes the error, the loop has no entries and the answer is
// false.
bool HoldsSocket(pid_t pid, const std::string& inode) {
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between the listing and this read; the link then reads as an
    // empty path and matches nothing.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

}  // namespace

ServiceProcess::ServiceProcess() : ServiceProcess({PARLEY_BINARY_PATH}, {}) {}

ServiceProcess::ServiceProcess(const std::vector<std::string>& args,
                               const std::vector<std::string>& extra_env) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child. The dup2 actions below make
  // copies without that flag, so it keeps just its standard output and error.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The pointers borrow from `args` and `extra_env`, which outlive the spawn call. Both arrays
  // must end with a null pointer.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;  // the additions first: they win over a name already set
  for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  // posix_spawn returns an error number and may leave the pid unspecified, so a failure sets -1,
  // the value the other methods test for.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
  // The parent must also drop its write ends: while one stayed open, the readers would never meet
  // end of file and the joins in the destructor would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  // Set before the threads start, because each one takes 1 off when its pipe ends.
  open_pipes_ = 2;
  out_reader_ = std::thread([this, fd = out[0]] { Read(fd, &ServiceProcess::out_); });
  err_reader_ = std::thread([this, fd = err[0]] { Read(fd, &ServiceProcess::err_); });
}

ServiceProcess::~ServiceProcess() {
  // Does nothing when the process never started or was already reaped. The threads are joined
  // next, since they use the members about to be destroyed.
  End(SIGKILL);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ServiceProcess::Read(int fd, std::string ServiceProcess::*into) {
  char buffer[65536];
  for (;;) {
    // The blocking read runs without the lock, so a silent process doesn't hold up callers of the
    // other methods.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    (this->*into).append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  // The count drops after the last append, so whoever sees 0 under the lock also sees the complete
  // output.
  std::lock_guard lock(mu_);
  --open_pipes_;
  changed_.notify_all();
}

std::string ServiceProcess::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ServiceProcess::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

bool ServiceProcess::WaitForOut(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate searches everything received so far, so text that came before the call counts,
  // as does text split over two reads.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(needle) != std::string::npos; });
}

bool ServiceProcess::WaitForErr(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return err_.find(needle) != std::string::npos; });
}

std::vector<std::string> ServiceProcess::Lines() { return ConsoleLines(Out()); }

int ServiceProcess::CountLines(std::string_view line) {
  std::lock_guard lock(mu_);
  return CountConsoleLines(out_, line);
}

bool ServiceProcess::WaitForLines(std::string_view line, int count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return CountConsoleLines(out_, line) >= count; });
}

bool ServiceProcess::Reaped() {
  // While the process runs, WNOHANG makes waitpid return 0. A reaped pid may be reused, so
  // `reaped_` stops further calls; the test on `pid_` matters because waitpid(-1) would reap any
  // child.
  if (!reaped_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

void ServiceProcess::End(int signal) {
  std::unique_lock lock(mu_);
  // Until it is reaped, an ended process keeps its pid, so the signal sent under the lock can't
  // hit a stranger. The wait below releases `mu_`, letting the readers drain a pipe the process
  // may be blocked on; it has no time limit.
  if (pid_ < 0 || Reaped()) return;
  ::kill(pid_, signal);
  while (!Reaped()) changed_.wait_for(lock, std::chrono::milliseconds(5));
}

bool ServiceProcess::WaitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    {
      // Held just for the status check, so that the readers can go on during the /proc lookups and
      // the sleep.
      std::lock_guard lock(mu_);
      if (pid_ < 0 || Reaped()) return false;
    }
    // The inode ties the port to this process: a listener owned by another one has an inode that
    // isn't among its descriptors.
    if (std::string inode = ListeningSocketInode(port);
        !inode.empty() && HoldsSocket(pid_, inode)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServiceProcess::WaitForExit(std::chrono::milliseconds timeout) {
  std::optional<int> status = WaitForStatus(timeout);
  // An exit with code 3 gives 3; death by SIGKILL gives -1.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::optional<int> ServiceProcess::WaitForStatus(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  // Both conditions count, as output may still sit in the pipes after the process has ended. They
  // are tested before the deadline, so a finished process yields its status even with a time-out
  // of 0.
  while (!Reaped() || open_pipes_ > 0) {
    if (pid_ < 0 || Clock::now() >= deadline) return std::nullopt;
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return status_;
}

void ServiceProcess::Stop() { End(SIGTERM); }

bool ServiceProcess::Running() {
  std::lock_guard lock(mu_);
  return pid_ > 0 && !Reaped();
}

long ServiceProcess::ResidentKib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    // Skips the rest of the line, so that the next word read is again a key.
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace testing_support
